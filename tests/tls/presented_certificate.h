// The certificate a TLS server presents, taken without trusting it: the first step of a client
// that pins a server by the SHA-256 of its certificate instead of trusting a CA, as a phone does
// with the pin it read from a QR code. The caller compares the hash and only then trusts exactly
// that certificate for its requests.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace vtest {

// The DER bytes of the leaf certificate that the server on the connected socket fd presents in a
// TLS handshake. fd stays open and owned by the caller; nothing is sent after the handshake.
base::Result<std::string> PresentedCertificate(int fd);

}  // namespace vtest
