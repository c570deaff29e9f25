// E-mail addresses as RFC 5322 writes one mailbox: an addr-spec ("ann@example.com") or a display
// name with an angle-addr ("Ann Lee <ann@example.com>"), read the way Go's net/mail.ParseAddress
// reads them, since the addresses stored by the product were checked with it: atoms may hold
// UTF-8, a display name may be an obsolete phrase with dots, a domain may be a literal in
// brackets, comments are skipped. Groups and RFC 2047 encoded words are not read.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::mail {

inline const Error kInvalidAddress = Sentinel("mail: invalid address");

struct Address {
  std::string name;     // the display name, unquoted; empty when there is none
  std::string address;  // local-part@domain, a quoted local part unquoted
};

// The one mailbox that text holds, or kInvalidAddress (also for a list of several).
Result<Address> ParseAddress(std::string_view text);

}  // namespace base::mail
