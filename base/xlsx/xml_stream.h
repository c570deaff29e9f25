// A strict pull reader over the XML parts of an OOXML package: start tags (local name and
// attributes), end tags and character data, streamed from a byte source so that a worksheet is
// never held whole. A document type declaration is refused (so no entity of a DTD is ever
// declared, let alone expanded), nothing is loaded from outside the part, the element depth is
// capped and only UTF-8 is read. Names are compared by local name: OOXML writers differ in their
// prefixes, never in the local names.
//
// A stream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace base::xlsx {

// Element depth beyond which a part is refused: OOXML parts nest a handful of levels deep.
inline constexpr int kMaxXmlDepth = 256;

struct XmlAttribute {
  std::string local_name;
  std::string value;
};

struct XmlEvent {
  enum class Kind { kStart, kEnd, kText, kEndOfInput };
  Kind kind = Kind::kEndOfInput;
  std::string local_name;                // kStart, kEnd
  std::vector<XmlAttribute> attributes;  // kStart
  std::string text;                      // kText

  // The value of the attribute with this local name, if the start tag has it.
  std::optional<std::string_view> Attribute(std::string_view local_name) const;
};

// Fills buffer with up to size bytes of the part; 0 at its end.
using XmlSource = std::function<base::Result<std::size_t>(char* buffer, std::size_t size)>;

class XmlStream {
 public:
  explicit XmlStream(XmlSource source);
  // Over bytes held in memory (which must outlive the stream).
  static XmlStream FromBytes(std::string_view bytes);
  ~XmlStream();
  XmlStream(XmlStream&&) noexcept;
  XmlStream& operator=(XmlStream&&) noexcept;

  // The next event; an empty element gives its start and its end. After the end of input, or
  // after an error, every call gives the same again.
  base::Result<XmlEvent> Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base::xlsx
