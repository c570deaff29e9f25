#include "base/xml/reader.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/strings/strings.h"

namespace base::xml {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kXmlSpace = " \t\r\n";

Error Refuse(std::string detail) {
  return WithMessage(kMalformed, "malformed xml: " + std::move(detail));
}

std::string_view View(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// The encoding pseudo-attribute of an XML declaration (the text between "<?xml" and "?>"), or
// empty when it names none; an error when it is not written as one.
Result<std::string_view> DeclaredEncoding(std::string_view decl) {
  const std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::string_view();
  std::string_view rest = strings::TrimLeft(decl.substr(at + 8), kXmlSpace);
  if (rest.empty() || rest.front() != '=') return Fail(Refuse("bad encoding declaration"));
  rest = strings::TrimLeft(rest.substr(1), kXmlSpace);
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
    return Fail(Refuse("bad encoding declaration"));
  }
  const std::size_t close = rest.find(rest.front(), 1);
  if (close == std::string_view::npos) return Fail(Refuse("bad encoding declaration"));
  return rest.substr(1, close - 1);
}

// libxml2 reads the internal subset of a document type declaration (and so declares entities)
// before the reader hands out the declaration, so the prolog is looked at before libxml2 sees any
// of it: the XML declaration, then comments, processing instructions and white space up to the
// root element. Anything malformed on the way is left for the parser to refuse.
Error CheckProlog(std::string_view doc) {
  std::size_t p = doc.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  if (doc.substr(p).starts_with("<?xml") && doc.size() > p + 5 &&
      kXmlSpace.find(doc[p + 5]) != std::string_view::npos) {
    const std::size_t end = doc.find("?>", p);
    if (end == std::string_view::npos) return {};
    auto encoding = DeclaredEncoding(doc.substr(p + 5, end - p - 5));
    if (!encoding) return encoding.error();
    if (!encoding->empty() && !strings::EqualFoldAscii(*encoding, "UTF-8")) {
      return Refuse(fmt::format("encoding \"{}\" is not accepted, only UTF-8", *encoding));
    }
    p = end + 2;
  }
  while (p < doc.size()) {
    const std::size_t next = doc.find_first_not_of(kXmlSpace, p);
    if (next == std::string_view::npos) return {};
    const std::string_view rest = doc.substr(next);
    std::size_t end = std::string_view::npos;
    if (rest.starts_with("<!--")) {
      end = doc.find("-->", next + 4);
      if (end != std::string_view::npos) end += 3;
    } else if (rest.starts_with("<?")) {
      end = doc.find("?>", next + 2);
      if (end != std::string_view::npos) end += 2;
    } else if (rest.starts_with("<!")) {
      return Refuse("document type declarations are not accepted");
    }
    if (end == std::string_view::npos) return {};
    p = end;
  }
  return {};
}

void Silence(void*, const char*, ...) {}

// A few failures (unsupported or broken encodings) bypass the reader's error handler and go to
// libxml2's generic one, which prints to stderr; the reader still fails, so they are dropped.
// Both the handler and the initialisation are per thread in libxml2.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  thread_local bool silenced = false;
  if (!silenced) {
    xmlSetGenericErrorFunc(nullptr, &Silence);
    silenced = true;
  }
}

}  // namespace

struct Reader::State {
  Limits limits;
  xmlTextReaderPtr reader = nullptr;
  std::string first_error;
  Error failed;
  bool done = false;
  bool pending_end = false;  // an empty element's kEnd is still to come
  std::int64_t elements = 0;

  Event event = Event::kStart;
  std::string_view local_name;
  std::string_view namespace_uri;
  std::string_view text;
  int depth = 0;
  std::vector<Attribute> attributes;
  std::vector<std::string> joined_values;  // attribute values libxml2 keeps in several nodes

  ~State() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }

  static void OnError(void* arg, xmlErrorPtr error) {
    auto* self = static_cast<State*>(arg);
    if (!self->first_error.empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
    std::string_view message = strings::TrimRight(
        error->message == nullptr ? "parse error" : error->message, strings::kAsciiSpace);
    self->first_error = fmt::format("line {}: {}", error->line, message);
  }

  Result<bool> Stop(Error err) {
    failed = std::move(err);
    return Fail(failed);
  }

  Result<bool> ParserFailed() {
    return Stop(Refuse(first_error.empty() ? std::string("parse error") : first_error));
  }

  void ReadAttributes(xmlNodePtr node) {
    attributes.clear();
    joined_values.clear();
    std::size_t joined = 0;
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
      if (a->children != nullptr && a->children->next != nullptr) ++joined;
    }
    joined_values.reserve(joined);  // the views below must not move
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
      Attribute attr{.local_name = View(a->name),
                     .namespace_uri = a->ns != nullptr ? View(a->ns->href) : std::string_view()};
      if (a->children != nullptr && a->children->next == nullptr) {
        attr.value = View(a->children->content);
      } else if (a->children != nullptr) {
        std::string value;
        for (xmlNodePtr c = a->children; c != nullptr; c = c->next) value += View(c->content);
        attr.value = joined_values.emplace_back(std::move(value));
      }
      attributes.push_back(attr);
    }
  }

  void SetName(xmlNodePtr node) {
    local_name = View(node->name);
    namespace_uri = node->ns != nullptr ? View(node->ns->href) : std::string_view();
  }

  Result<bool> Next() {
    if (failed) return Fail(failed);
    if (done) return false;
    if (pending_end) {
      pending_end = false;
      event = Event::kEnd;
      attributes.clear();
      return true;
    }
    for (;;) {
      const int read = xmlTextReaderRead(reader);
      if (read < 0 || !first_error.empty()) return ParserFailed();
      if (read == 0) {
        done = true;
        return false;
      }
      switch (xmlTextReaderNodeType(reader)) {
        case XML_READER_TYPE_ELEMENT: {
          if (++elements > limits.max_elements) {
            return Stop(Refuse(fmt::format("more than {} elements", limits.max_elements)));
          }
          depth = xmlTextReaderDepth(reader) + 1;
          if (depth > limits.max_depth) {
            return Stop(Refuse(fmt::format("elements nested deeper than {}", limits.max_depth)));
          }
          xmlNodePtr node = xmlTextReaderCurrentNode(reader);
          SetName(node);
          ReadAttributes(node);
          text = {};
          pending_end = xmlTextReaderIsEmptyElement(reader) == 1;
          event = Event::kStart;
          return true;
        }
        case XML_READER_TYPE_END_ELEMENT:
          depth = xmlTextReaderDepth(reader) + 1;
          SetName(xmlTextReaderCurrentNode(reader));
          attributes.clear();
          text = {};
          event = Event::kEnd;
          return true;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
          depth = xmlTextReaderDepth(reader);
          attributes.clear();
          text = View(xmlTextReaderConstValue(reader));
          event = Event::kText;
          return true;
        case XML_READER_TYPE_COMMENT:
        case XML_READER_TYPE_PROCESSING_INSTRUCTION:
        case XML_READER_TYPE_XML_DECLARATION:
          continue;
        default:
          // Document types, entities and their references never reach a caller.
          return Stop(Refuse("document type declarations and entities are not accepted"));
      }
    }
  }
};

Result<Reader> Reader::Open(std::string_view document, const Limits& limits) {
  if (document.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(Refuse("document too large"));
  }
  if (Error err = CheckProlog(document)) return Fail(err);
  InitOnce();
  auto state = std::make_unique<State>();
  state->limits = limits;
  // UTF-8 is imposed rather than detected, so that UTF-16 or a declared single-byte encoding
  // never gets converted into something that would pass; no DTD, entity or network option is
  // set, and libxml2's own size and depth guards stay on (no XML_PARSE_HUGE).
  state->reader =
      xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOCDATA);
  if (state->reader == nullptr) return Fail(Refuse("cannot start the parser"));
  xmlTextReaderSetStructuredErrorHandler(state->reader, &State::OnError, state.get());
  return Reader(std::move(state));
}

Reader::Reader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<bool> Reader::Next() { return state_->Next(); }
Event Reader::event() const noexcept { return state_->event; }
std::string_view Reader::local_name() const noexcept { return state_->local_name; }
std::string_view Reader::namespace_uri() const noexcept { return state_->namespace_uri; }
std::string_view Reader::text() const noexcept { return state_->text; }
int Reader::depth() const noexcept { return state_->depth; }
std::span<const Attribute> Reader::attributes() const noexcept { return state_->attributes; }

std::optional<std::string_view> FindAttribute(const Reader& reader, std::string_view local_name) {
  for (const Attribute& a : reader.attributes())
    if (a.local_name == local_name) return a.value;
  return std::nullopt;
}

}  // namespace base::xml
