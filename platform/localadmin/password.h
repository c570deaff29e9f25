// Passwords of the local administrator: 8 to 64 Unicode code points of valid UTF-8, stored as
// argon2id (version 19, 64 MiB, 3 passes, 4 lanes, 16-byte salt, 32-byte key) in the standard
// text "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<key>" (unpadded standard base64).
// Each hash takes 64 MiB, so at most two are computed at once in the whole process; a third
// caller waits for one of them to finish. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace platform::localadmin {

// ErrInvalidPassword when the password breaks the policy.
base::Result<std::string> HashPassword(std::string_view password);

// Whether password matches stored; ErrInvalidPasswordHash when stored is not the text above with
// exactly these parameters. A password that breaks the policy matches nothing.
base::Result<bool> VerifyPassword(std::string_view password, std::string_view stored);

// True for stored hashes VerifyPassword can check.
bool WellFormedPasswordHash(std::string_view stored);

// The policy alone.
bool ValidPassword(std::string_view password);

// HashPassword with a given 16-byte salt, for comparing with other argon2id implementations.
base::Result<std::string> HashPasswordWithSalt(std::string_view password,
                                               base::encoding::ByteView salt);

}  // namespace platform::localadmin
