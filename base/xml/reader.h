// A strict, streaming XML reader for documents that arrive from outside (uploads, peers). It
// reads a document held in memory one event at a time and refuses, as a parse failure, anything
// a hostile file could use against the server: a document type declaration (so no DTD is loaded
// and no entity is ever declared or expanded), an encoding other than UTF-8, nesting deeper than
// the limit and more elements than the limit. It never opens a file or the network.
//
// Memory stays near the size of the input: only the current element and its attributes are held.
// libxml2 stays in reader.cc. A Reader belongs to one thread; separate Readers may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::xml {

// Every refusal of a document is this error or wraps it; its text names what was wrong.
inline const Error kMalformed = Sentinel("malformed xml");

struct Limits {
  // Open elements at once, the root counting as 1.
  int max_depth = 256;
  // Elements in the whole document.
  std::int64_t max_elements = 1'000'000;
};

enum class Event {
  kStart,  // a start tag (an empty element gives kStart and then kEnd)
  kEnd,    // an end tag
  kText,   // character data or a CDATA section directly inside the current element
};

// An attribute of the current start tag. Namespace declarations are not attributes here.
struct Attribute {
  std::string_view local_name{};
  std::string_view namespace_uri{};  // empty when the attribute has no prefix
  std::string_view value{};          // with references resolved
};

class Reader {
 public:
  // A reader over document, which must outlive it. Fails at once (kMalformed) when the prolog
  // holds a document type declaration or the XML declaration names an encoding other than UTF-8.
  static Result<Reader> Open(std::string_view document, const Limits& limits);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Moves to the next event: true when there is one, false at the end of a well-formed document,
  // an error (kMalformed with the parser's message) as soon as the document is known to be
  // refused. After an error or the end, Next keeps answering the same.
  Result<bool> Next();

  // The current event and what it carries; the views live until the next call of Next.
  Event event() const noexcept;
  // Element name without prefix (kStart, kEnd).
  std::string_view local_name() const noexcept;
  // Element namespace after prefix resolution, empty for none (kStart, kEnd).
  std::string_view namespace_uri() const noexcept;
  // The characters of a kText event.
  std::string_view text() const noexcept;
  // Open elements, the current one included: 1 for the root's kStart, kEnd and its own text.
  int depth() const noexcept;
  // The attributes of a kStart event in document order; empty for the other events.
  std::span<const Attribute> attributes() const noexcept;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// The value of the first attribute of the current start tag with this local name, whatever its
// namespace; nullopt when there is none.
std::optional<std::string_view> FindAttribute(const Reader& reader, std::string_view local_name);

}  // namespace base::xml
