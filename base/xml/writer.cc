/*
 * Builds an XML document in one string while keeping a stack of the open elements. Start leaves
 * its tag without the closing '>' so that Attribute can still add to it; the first child, the
 * first text or End closes it. The flags on top of the stack decide line breaks, indentation and
 * whether text or children may follow. The first misuse is kept in failed_; later calls then do
 * nothing and Finish returns that error.
 */
#include "base/xml/writer.h"

#include <utility>

#include "base/unicode/unicode.h"

namespace base::xml {
namespace {

// Names as we write them: ASCII letters, digits, '_', '-', '.' and one optional prefix colon,
// not starting with a digit, '-' or '.'. Every name we write is a constant of ours.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!(first == '_' || (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
    return false;
  }
  int colons = 0;
  for (char c : name) {
    const bool ok = c == '_' || c == '-' || c == '.' || (c >= 'A' && c <= 'Z') ||
                    (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == ':') {
      ++colons;
    } else if (!ok) {
      return false;
    }
  }
  // A leading colon has already failed the first-character test, so only the last place is left to
  // check: "p:r" passes, "p:" and "a:b:c" do not.
  return colons <= 1 && name.back() != ':';
}

// The characters XML 1.0 allows; surrogates, U+FFFE and U+FFFF fall in the gaps between the
// ranges.
bool Allowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  while (!s.empty()) {
    const unsigned char b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      switch (b) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += attribute ? "&quot;" : "\"";
          break;
        // A parser turns a raw tab or line break in an attribute value into a space, and a raw
        // carriage return in text into a line feed, so these go out as references.
        case '\t':
          out += "&#x9;";
          break;
        case '\n':
          out += "&#xA;";
          break;
        case '\r':
          out += "&#xD;";
          break;
        default:
          if (b < 0x20) {
            unicode::AppendRune(out, unicode::kReplacementChar);
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const unicode::Rune r = unicode::DecodeRune(s);
    if (r.valid && Allowed(r.code_point)) {
      out.append(s.substr(0, r.length));
    } else {
      unicode::AppendRune(out, unicode::kReplacementChar);
    }
    // The loop ends only if an invalid sequence also reports a length of at least 1.
    s.remove_prefix(r.length);
  }
}

}  // namespace

Writer::Writer() { out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

void Writer::Indent(std::size_t level) { out_.append(2 * level, ' '); }

void Writer::CloseStartTag() {
  if (!start_tag_open_) return;
  out_ += '>';
  start_tag_open_ = false;
}

void Writer::Start(std::string_view name) {
  if (failed_) return;
  if (!ValidName(name)) {
    failed_ = Error("xml writer: invalid element name");
    return;
  }
  if (open_.empty() && root_done_) {
    failed_ = Error("xml writer: second root element");
    return;
  }
  if (!open_.empty()) {
    // This reference must not be used after the push_back below, which may move the elements of
    // the stack.
    Open& parent = open_.back();
    if (parent.has_text) {
      failed_ = Error("xml writer: element beside text");
      return;
    }
    // Only the first child can find the parent's tag open; for later ones it is closed and the
    // line feed is written.
    if (!parent.has_children) {
      CloseStartTag();
      out_ += '\n';
    }
    parent.has_children = true;
  }
  Indent(open_.size());
  out_ += '<';
  out_ += name;
  open_.push_back(Open{.name = std::string(name)});
  start_tag_open_ = true;
}

void Writer::Attribute(std::string_view name, std::string_view value) {
  if (failed_) return;
  if (!start_tag_open_) {
    failed_ = Error("xml writer: attribute outside a start tag");
    return;
  }
  if (!ValidName(name)) {
    failed_ = Error("xml writer: invalid attribute name");
    return;
  }
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  AppendEscaped(out_, value, true);
  out_ += '"';
}

void Writer::Text(std::string_view text) {
  if (failed_) return;
  if (open_.empty() || open_.back().has_children) {
    failed_ = Error("xml writer: text outside an element of its own");
    return;
  }
  CloseStartTag();
  open_.back().has_text = true;
  AppendEscaped(out_, text, false);
}

void Writer::End() {
  if (failed_) return;
  if (open_.empty()) {
    failed_ = Error("xml writer: end without an open element");
    return;
  }
  const Open& current = open_.back();
  // An element with children has its end tag on a line of its own. Its start tag was closed by the
  // first child, so these spaces cannot land inside it.
  if (current.has_children) Indent(open_.size() - 1);
  CloseStartTag();
  out_ += "</";
  out_ += current.name;
  out_ += ">\n";
  open_.pop_back();
  if (open_.empty()) root_done_ = true;
}

Result<std::string> Writer::Finish() {
  if (failed_) return Fail(failed_);
  if (!open_.empty()) return Fail("xml writer: element left open");
  if (!root_done_) return Fail("xml writer: no root element");
  return std::move(out_);
}

}  // namespace base::xml
