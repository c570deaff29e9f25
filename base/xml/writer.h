// Writes an XML document in one fixed, readable form: the UTF-8 XML declaration, each element on
// a line of its own indented by two spaces per level, an element that holds only text on one line
// with its text, an element without content as a start tag followed by its end tag (never
// "<a/>"), and a final line feed. Texts and attribute values are escaped; line breaks and tabs
// become character references so that a reader gets them back unchanged, and characters XML
// cannot carry (other control characters, invalid UTF-8) become U+FFFD.
//
// The calls must describe one well-formed element tree; Finish reports the first misuse (an
// invalid name, an attribute after content, text beside child elements, unbalanced ends) as an
// error and gives no bytes. A Writer belongs to one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace base::xml {

class Writer {
 public:
  Writer();

  // Opens an element inside the current one (or the root).
  void Start(std::string_view name);
  // Adds an attribute to the element just opened, before any of its content.
  void Attribute(std::string_view name, std::string_view value);
  // Text of the current element, which then holds no child elements.
  void Text(std::string_view text);
  // Closes the current element.
  void End();

  // The document bytes, or the first error. The writer is spent afterwards.
  Result<std::string> Finish();

 private:
  struct Open {
    std::string name;
    bool has_children = false;
    bool has_text = false;
  };
  void CloseStartTag();
  void Indent(std::size_t level);

  std::string out_;
  std::vector<Open> open_;
  bool start_tag_open_ = false;
  bool root_done_ = false;
  Error failed_;
};

}  // namespace base::xml
