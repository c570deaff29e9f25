/*
 * Turns libxml2's pull reader into a sequence of small events, one for each call of Next. The
 * parser is started on the first call and fetches its input through State::Read, either from the
 * caller's source or from bytes in memory. Errors from the source and messages from the parser are
 * collected in State, where Fail turns them into the one error that later calls repeat. State
 * lives on the heap because libxml2 keeps its address, so a stream can be moved even halfway
 * through a part.
 */
#include "base/xlsx/xml_stream.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <mutex>
#include <utility>

namespace base::xlsx {
namespace {

// No network, no DTD loading, no entity substitution (XML_PARSE_NOENT and XML_PARSE_DTDLOAD stay
// off), no size limits lifted (XML_PARSE_HUGE stays off); parser messages go to the error.
constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

const char* Text(const xmlChar* s) { return s == nullptr ? "" : reinterpret_cast<const char*>(s); }

// Accepts "utf-8" and "utf8" in any mix of cases, folding ASCII letters only: "U" is 85, and 85 +
// 32 = 117 is "u".
bool IsUtf8Name(std::string_view name) {
  if (name.size() != 5 && name.size() != 4) return false;
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

std::optional<std::string_view> XmlEvent::Attribute(std::string_view name) const {
  for (const XmlAttribute& a : attributes)
    if (a.local_name == name) return std::string_view(a.value);
  return std::nullopt;
}

// Holds everything the libxml2 callbacks need. An empty source means that the input is bytes, read
// from offset onwards.
struct XmlStream::State {
  XmlSource source;
  std::string_view bytes;  // FromBytes
  std::size_t offset = 0;
  xmlTextReaderPtr reader = nullptr;
  base::Error source_error;
  std::string parse_error;
  bool pending_end = false;
  std::string pending_name;
  bool done = false;
  base::Error failed;
  bool encoding_checked = false;

  ~State() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }

  // Input callback of libxml2: returns the number of bytes written to buffer, 0 at the end and -1
  // on failure. As -1 carries no reason, the source's own error is kept aside for Fail. With 10
  // bytes in memory and a len of 4, successive calls give 4, 4, 2 and then 0.
  static int Read(void* context, char* buffer, int len) {
    auto* s = static_cast<State*>(context);
    if (len <= 0) return 0;
    if (s->source == nullptr) {
      const std::size_t n = std::min(static_cast<std::size_t>(len), s->bytes.size() - s->offset);
      std::copy_n(s->bytes.data() + s->offset, n, buffer);
      s->offset += n;
      return static_cast<int>(n);
    }
    auto n = s->source(buffer, static_cast<std::size_t>(len));
    if (!n) {
      s->source_error = n.error();
      return -1;
    }
    return static_cast<int>(*n);
  }

  static void OnError(void* context, xmlErrorPtr error) {
    auto* s = static_cast<State*>(context);
    // Keeps the first message, as later ones are often consequences of it, and strips the line
    // breaks libxml2 puts at the end.
    if (s->parse_error.empty() && error != nullptr && error->message != nullptr) {
      s->parse_error = error->message;
      while (!s->parse_error.empty() && s->parse_error.back() == '\n') s->parse_error.pop_back();
    }
  }

  // A source error comes first, because the parser's complaint about cut-off input would hide the
  // real cause. Parser text is added only to "malformed"; the other reasons explain themselves.
  // Storing the result in failed is what makes the error permanent.
  base::Error Fail(std::string why) {
    if (source_error) {
      failed = source_error;
    } else {
      if (!parse_error.empty() && why == "malformed") why += ": " + parse_error;
      failed = base::Error("xml: " + why);
    }
    return failed;
  }
};

XmlStream::XmlStream(XmlSource source) : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
}

XmlStream XmlStream::FromBytes(std::string_view bytes) {
  // The null source is what sends Read to the bytes. They can be set after construction because
  // nothing is read before the first Next.
  XmlStream s(nullptr);
  s.state_->bytes = bytes;
  return s;
}

XmlStream::~XmlStream() = default;
XmlStream::XmlStream(XmlStream&&) noexcept = default;
XmlStream& XmlStream::operator=(XmlStream&&) noexcept = default;

base::Result<XmlEvent> XmlStream::Next() {
  // A moved-from stream has no state, so Next must not be called on it.
  State& s = *state_;
  if (s.failed) return base::Fail(s.failed);
  XmlEvent event;
  if (s.done) return event;
  // libxml2 reports no end for an empty element, so the second half of the pair is supplied here
  // before the parser moves on.
  if (s.pending_end) {
    s.pending_end = false;
    event.kind = XmlEvent::Kind::kEnd;
    event.local_name = std::move(s.pending_name);
    return event;
  }
  if (s.reader == nullptr) {
    static std::once_flag init;
    // The parser library is initialised once for the process, even when several threads start
    // their first streams together.
    std::call_once(init, [] { xmlInitParser(); });
    s.reader = xmlReaderForIO(&State::Read, nullptr, &s, nullptr, nullptr, kOptions);
    if (s.reader == nullptr) return base::Fail(s.Fail("cannot start the parser"));
    xmlTextReaderSetStructuredErrorHandler(s.reader, &State::OnError, &s);
  }
  for (;;) {
    const int r = xmlTextReaderRead(s.reader);
    if (r < 0) return base::Fail(s.Fail("malformed"));
    if (r == 0) {
      // Running out of input is a clean end only if nothing was reported on the way; a recorded
      // message or source error still fails the stream.
      if (!s.parse_error.empty() || s.source_error) return base::Fail(s.Fail("malformed"));
      s.done = true;
      return event;
    }
    // The declared encoding is known once the first node has been read, so it is checked there,
    // before any event is handed out. A part that declares none passes.
    if (!s.encoding_checked) {
      s.encoding_checked = true;
      const char* declared = Text(xmlTextReaderConstEncoding(s.reader));
      if (*declared != '\0' && !IsUtf8Name(declared))
        return base::Fail(s.Fail("encoding other than UTF-8"));
    }
    switch (xmlTextReaderNodeType(s.reader)) {
      case XML_READER_TYPE_ELEMENT: {
        // The root has depth 0, so depths 0 to 255 are accepted and the 257th nested level is
        // refused.
        if (xmlTextReaderDepth(s.reader) >= kMaxXmlDepth)
          return base::Fail(s.Fail("elements nested too deeply"));
        event.kind = XmlEvent::Kind::kStart;
        event.local_name = Text(xmlTextReaderConstLocalName(s.reader));
        // Asked before the attribute walk, while the reader still stands on the element, because
        // the answer concerns the current node.
        const bool empty = xmlTextReaderIsEmptyElement(s.reader) == 1;
        while (xmlTextReaderMoveToNextAttribute(s.reader) == 1) {
          // Namespace declarations are listed among the attributes by libxml2; skipping them keeps
          // a declared prefix from being taken for an attribute of that local name.
          if (xmlTextReaderIsNamespaceDecl(s.reader) == 1) continue;
          event.attributes.push_back({Text(xmlTextReaderConstLocalName(s.reader)),
                                      Text(xmlTextReaderConstValue(s.reader))});
        }
        xmlTextReaderMoveToElement(s.reader);
        if (empty) {
          s.pending_end = true;
          s.pending_name = event.local_name;
        }
        return event;
      }
      case XML_READER_TYPE_END_ELEMENT:
        event.kind = XmlEvent::Kind::kEnd;
        event.local_name = Text(xmlTextReaderConstLocalName(s.reader));
        return event;
      // Character data can come in several pieces: text followed by a CDATA section gives two
      // kText events. Callers must join them to get an element's whole text, and white space
      // between elements arrives as text too.
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        event.kind = XmlEvent::Kind::kText;
        event.text = Text(xmlTextReaderConstValue(s.reader));
        return event;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return base::Fail(s.Fail("document type declarations are refused"));
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
        return base::Fail(s.Fail("entity references are refused"));
      default:
        continue;  // comments, processing instructions
    }
  }
}

}  // namespace base::xlsx
