/*
 * Scans a file name's bytes to pick the plainest form that can carry it, then writes the header
 * value in one pass. The byte tests in the unnamed namespace feed two questions, printable and
 * token, whose answers select a bare, quoted or percent-encoded name. An empty name is printable
 * but no token, so it comes out as an empty quoted string.
 */
#include "base/http/content_disposition.h"

namespace base::http {
namespace {

// RFC 2045's tspecials, the characters that end a token.
constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?=";

bool IsSeparator(unsigned char c) {
  return kSeparators.find(static_cast<char>(c)) != kSeparators.npos;
}
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool PrintableAscii(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80 || (IsControl(c) && c != '\t')) return false;
  }
  return true;
}

bool IsMimeToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c == ' ' || IsControl(c) || IsSeparator(c)) return false;
  }
  return true;
}

}  // namespace

std::string AttachmentDisposition(std::string_view filename) {
  std::string out = "attachment; ";
  if (PrintableAscii(filename)) {
    if (IsMimeToken(filename)) return out.append("filename=").append(filename);
    out += "filename=\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out += '"';
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "filename*=utf-8''";
  for (unsigned char c : filename) {
    // Escaping %, ' and * keeps bytes of the name from reading as the notation's own syntax.
    if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || IsSeparator(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace base::http
