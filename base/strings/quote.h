// Go's strconv.Quote, the form of "%q" in messages that name a value the user sent: the value in
// double quotes, every byte sequence that would hide or garble it written as an escape, and every
// printable character, Chinese included, as it is.
//
// Pure and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace base::strings {

// s in double quotes: \" and \\; \a \b \f \n \r \t \v; other controls below U+0020 and DEL as
// \xNN; each byte of an invalid UTF-8 sequence as \xNN; non-printable code points (as
// base::unicode::IsPrint) as \uNNNN or \UNNNNNNNN; lower-case hex digits throughout.
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuote(std::string& out, std::string_view s);

}  // namespace base::strings
