// The Content-Disposition header of a download, with the file name written so that every client
// reads it back unchanged: a plain token, a quoted string, or RFC 2231's extended notation for
// names that are not printable ASCII.
#pragma once

#include <string>
#include <string_view>

namespace base::http {

// `attachment; filename=…` for filename: the bare name when it is a token, a quoted string when it
// is printable ASCII (tab allowed) but no token, and filename*=utf-8''<percent-encoded bytes>
// otherwise. Pure; safe for concurrent use.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace base::http
