/*
 * Turns the JSON bytes of an RFQ and of its reply into plain structs, writes a reply back as JSON,
 * and renders a reply beside its RFQ as CSV. Bytes pass through the strict parser, a compiled
 * schema and a Decode overload that fills a local view; the caller's object is assigned last. The
 * compiled schemas are the shared state: they are built on first use, and rfqSchema and
 * replySchema abort the process if that failed. writeReplyCSV joins these parts, validating both
 * documents, pairing their lines by ID and appending the finished text in one step.
 */
#include "internal/rfqexchange/formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/jsonschema/schema.h"
#include "base/unicode/unicode.h"
#include "generated/rfqexchange_schemas.h"

namespace rfqexchange {
namespace {

using base::json::Value;

// Holds either an error and two empty schemas, or no error and both schemas. Required relies on
// this: an empty schema means err has the reason to print.
struct CompiledSchemas {
  base::Error err;
  std::optional<base::jsonschema::Schema> rfq, reply;
};

// Finds the embedded file by the end of its path, the last match winning. If nothing matches, data
// stays empty, which is not JSON, so a file left out of the build surfaces as a parse error that
// names the id.
base::Result<base::jsonschema::Schema> CompileOne(std::string_view file, std::string_view id) {
  std::string_view data;
  for (const auto& f : embedded::rfqexchange_schemas()) {
    if (f.path.ends_with(file)) data = f.data;
  }
  auto value = base::json::Parse(data);
  if (!value) {
    return base::Fail(base::Wrap(value.error(), fmt::format("parse embedded schema {}", id)));
  }
  // The declared $id has to equal the constant in the header, so a schema of another version or
  // the two files swapped stops here instead of validating the wrong documents.
  const Value* declared = value->Find("$id");
  if (!declared || !declared->is_string() || declared->string_value() != id) {
    return base::Fail(fmt::format("add embedded schema {}: $id differs", id));
  }
  auto schema = base::jsonschema::Compile(*value);
  if (!schema) {
    return base::Fail(base::Wrap(schema.error(), fmt::format("compile embedded schema {}", id)));
  }
  return schema;
}

// Compiled on first use and only read afterwards.
const CompiledSchemas& Schemas() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it. That is why the later reads need no lock.
  static const CompiledSchemas compiled = [] {
    CompiledSchemas c;
    auto rfq = CompileOne("rfq.schema.json", kRFQSchemaID);
    auto reply = CompileOne("reply.schema.json", kReplySchemaID);
    // One failure withholds both schemas: if only the reply schema fails, the compiled RFQ schema
    // is dropped too. When both fail, the RFQ error is the one reported.
    if (!rfq) {
      c.err = rfq.error();
    } else if (!reply) {
      c.err = reply.error();
    } else {
      c.rfq = std::move(*rfq);
      c.reply = std::move(*reply);
    }
    return c;
  }();
  return compiled;
}

// The reference points into the static in Schemas(), so callers may keep it and never free it.
const base::jsonschema::Schema& Required(const std::optional<base::jsonschema::Schema>& s) {
  if (!s) {
    // CompileSchemas stops the server before any request; reaching this is a broken build.
    std::fprintf(stderr, "%s\n", Schemas().err.Message().c_str());
    std::abort();
  }
  return *s;
}

// ---- duplicate names ----

class KeyWalker {
 public:
  // The walker keeps a view, not a copy, so the text must outlive it. One walker serves one Run,
  // because the offset and the depth are not reset.
  explicit KeyWalker(std::string_view s) : s_(s) {}
  base::Error Run() {
    if (base::Error err = ValueAt()) return err;
    SkipSpace();
    // Only white space may follow the value: "{} {}" fails here at offset 3.
    if (i_ != s_.size()) return Syntax();
    return {};
  }

 private:
  base::Error Syntax() const { return base::Error(fmt::format("invalid json at offset {}", i_)); }
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Reads four hex digits at i_, for example "00e9" as 0xE9. It moves i_ only when all four are
  // good; on -1 the position is unchanged, which the surrogate code and the offset in the error
  // depend on.
  int Hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    i_ += 4;
    return v;
  }
  // Expects i_ on the opening quote and leaves it just past the closing one. With out set it
  // appends the decoded text, so that names compare by meaning; with nullptr it only finds the
  // end.
  base::Error String(std::string* out) {
    if (i_ >= s_.size() || s_[i_] != '"') return Syntax();
    ++i_;
    while (i_ < s_.size()) {
      // Values are only skipped: run to the next quote or backslash at once (attachments make
      // strings of megabytes); control characters are the strict reader's to refuse.
      if (!out) {
        // A quote may be an escaped one, so a backslash before it is handled first: the escape is
        // consumed below, and the next round searches again from behind it. memchr is bounded by
        // the quote, so it does not scan into later values.
        const std::size_t quote = s_.find('"', i_);
        if (quote == std::string_view::npos) return Syntax();
        const void* backslash = std::memchr(s_.data() + i_, '\\', quote - i_);
        i_ = backslash ? static_cast<const char*>(backslash) - s_.data() : quote;
      }
      const char c = s_[i_++];
      if (c == '"') return {};
      // Reached with a control character only while decoding a name, since the skipping branch
      // always lands on a quote or a backslash. i_ is already past the character, so the offset
      // reported is one beyond it.
      if (static_cast<unsigned char>(c) < 0x20) return Syntax();
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return Syntax();
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          int cp = Hex4();
          if (cp < 0) return Syntax();
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            const std::size_t save = i_;
            i_ += 2;
            const int lo = Hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape was not a low half, so step back to its backslash. The next
              // round reads it as a character of its own, or refuses it if its digits are bad.
              i_ = save;
            }
          }
          // A half without its partner is no character and becomes the replacement character.
          // Names that differ only in such halves therefore count as the same name.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = base::unicode::kReplacementChar;
          if (out) base::unicode::AppendRune(*out, static_cast<char32_t>(cp));
          continue;
        }
        default:
          return Syntax();
      }
      if (out) out->push_back(plain);
    }
    return Syntax();
  }
  base::Error ValueAt() {
    // Object and Array recurse through here, so this bounds the stack: a value nested 1001 deep is
    // refused. The early returns leave depth_ raised, which is harmless because an error ends the
    // walk.
    if (++depth_ > 1000) return Syntax();
    SkipSpace();
    if (i_ >= s_.size()) return Syntax();
    base::Error err;
    const char c = s_[i_];
    if (c == '{') {
      err = Object();
    } else if (c == '[') {
      err = Array();
    } else if (c == '"') {
      err = String(nullptr);
    } else {
      // Numbers and literals: their exact form is the strict reader's to check.
      const std::size_t start = i_;
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' && s_[i_] != ' ' &&
             s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r') {
        ++i_;
      }
      // An empty run means a delimiter stood where a value belongs, as in "[,1]" or {"a":}.
      if (i_ == start) err = Syntax();
    }
    --depth_;
    return err;
  }
  base::Error Object() {
    ++i_;
    // The set belongs to this one object. A nested object gets its own through the recursion, so
    // {"k":{"k":1}} is no repetition.
    std::set<std::string> seen;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      SkipSpace();
      std::string name;
      if (base::Error err = String(&name)) return err;
      if (!seen.insert(name).second) {
        std::string quoted;
        base::json::AppendQuoted(quoted, name, false);
        return base::Error("duplicate object key " + quoted);
      }
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Syntax();
      ++i_;
      if (base::Error err = ValueAt()) return err;
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        // After a comma the loop demands another name, so a trailing comma as in {"a":1,} fails in
        // String at the brace.
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return {};
      }
      return Syntax();
    }
  }
  base::Error Array() {
    ++i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      // ValueAt also catches the trailing comma: in "[1,]" it meets the bracket, finds an empty
      // run and fails.
      if (base::Error err = ValueAt()) return err;
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return {};
      }
      return Syntax();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// ---- views (after the schema passed, so types are as declared) ----

std::string Text(const Value& v, std::string_view name) {
  // An absent member and an empty string both come back as "". Use OptionalText where the
  // difference matters, as for the prices of a line.
  const Value* m = v.Find(name);
  return m && m->is_string() ? std::string(m->string_value()) : "";
}

std::optional<std::string> OptionalText(const Value& v, std::string_view name) {
  const Value* m = v.Find(name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->string_value());
}

// The values are placed by position, so their order must follow the fields of Party. All are
// strings, and the compiler would accept two of them swapped.
Party DecodeParty(const Value* v) {
  if (!v) return {};
  return {Text(*v, "name"), Text(*v, "taxId"), Text(*v, "contactName"), Text(*v, "phone"),
          Text(*v, "email")};
}

rfqNode DecodeNode(const Value& v) {
  // Also positional: the order must match rfqNode, and the closing {} is Children, which is filled
  // below. Groups and lines decode alike; only NodeType tells them apart later.
  rfqNode n{Text(v, "nodeType"),
            Text(v, "id"),
            Text(v, "itemNo"),
            Text(v, "name"),
            Text(v, kLineParticularsMember),
            Text(v, "unit"),
            Text(v, "quantity"),
            Text(v, "note"),
            Text(v, "pccesCode"),
            Text(v, "pccesResourceCode"),
            {}};
  if (const Value* children = v.Find("children"); children && children->is_array()) {
    for (const Value& c : children->elements()) n.Children.push_back(DecodeNode(c));
  }
  return n;
}

// Appends to Nodes and Attachments without clearing them, so out must be a fresh object, as both
// callers provide. An absent requestedValidDays leaves the 0 from the struct, and a failing Int64
// is the one error this overload returns.
base::Error Decode(const Value& v, rfqDocument& out) {
  out.DocumentID = Text(v, "documentId");
  out.DocumentNo = Text(v, "documentNo");
  out.ReplyDueAt = Text(v, "replyDueAt");
  if (const Value* days = v.Find("requestedValidDays")) {
    auto n = days->Int64();
    if (!n) return base::Wrap(n.error(), "decode requestedValidDays");
    out.RequestedValidDays = *n;
  }
  out.Buyer = DecodeParty(v.Find("buyer"));
  out.Supplier = DecodeParty(v.Find("supplier"));
  if (const Value* p = v.Find("project")) {
    out.Project = {Text(*p, "name"), Text(*p, "siteAddress"), Text(*p, "requestedDelivery")};
  }
  out.PaymentTerms = Text(v, "paymentTerms");
  out.DeliveryTerms = Text(v, "deliveryTerms");
  out.Note = Text(v, "note");
  if (const Value* nodes = v.Find("nodes"); nodes && nodes->is_array()) {
    for (const Value& n : nodes->elements()) out.Nodes.push_back(DecodeNode(n));
  }
  if (const Value* atts = v.Find("attachments"); atts && atts->is_array()) {
    for (const Value& a : atts->elements()) {
      // Only the name and media type are copied, so the view does not carry the content of the
      // attachments.
      out.Attachments.push_back({Text(a, "name"), Text(a, "mediaType")});
    }
  }
  return {};
}

// Cannot fail; it returns an Error so that ValidateInto can call either overload the same way. The
// reply's own documentId and specVersion are not part of this view.
base::Error Decode(const Value& v, replyCSVDocument& out) {
  out.DocumentNo = Text(v, "documentNo");
  out.IssuedAt = Text(v, "issuedAt");
  out.RFQDocumentID = Text(v, "rfqDocumentId");
  out.RFQDocumentNo = Text(v, "rfqDocumentNo");
  out.Buyer = DecodeParty(v.Find("buyer"));
  out.Supplier = DecodeParty(v.Find("supplier"));
  out.ValidUntil = Text(v, "validUntil");
  out.PriceBasis = Text(v, "priceBasis");
  out.PaymentTerms = Text(v, "paymentTerms");
  out.DeliveryTerms = Text(v, "deliveryTerms");
  out.Note = Text(v, "note");
  if (const Value* ls = v.Find("lines"); ls && ls->is_array()) {
    for (const Value& l : ls->elements()) {
      out.Lines.push_back({Text(l, "rfqLineId"), Text(l, "status"),
                           OptionalText(l, "originalUnitPrice"),
                           OptionalText(l, "normalizedNetUnitPrice"), OptionalText(l, "lineTotal"),
                           Text(l, "taxBasis"), Text(l, "note")});
    }
  }
  if (const Value* t = v.Find("totals")) {
    out.Totals = {Text(*t, "netTotal"), Text(*t, "taxRate"), Text(*t, "taxAmount"),
                  Text(*t, "grossTotal")};
  }
  return {};
}

// The strict reader refuses a member name repeated within one object, compared as decoded, in
// the same pass that parses: the refusal rejectDuplicateKeys makes, and here every failure of
// either is errInvalidDocument alike. A walk of its own would read an RFQ's megabytes of
// attachments once more for nothing.
base::Result<Value> ParseValid(std::string_view raw, const base::jsonschema::Schema& schema) {
  // The limit is the length of the input itself, so size alone never refuses a document here;
  // callers that want a cap must apply it earlier. For empty input the limit is 1.
  auto value = base::json::Parse(raw, {.max_bytes = std::max<std::size_t>(raw.size(), 1)});
  if (!value || !schema.IsValid(*value)) return base::Fail(errInvalidDocument);
  return value;
}

// Decodes into a local view and moves it over at the end, so out keeps its old content on each
// failure. The type of out selects the Decode overload.
template <typename View>
base::Error ValidateInto(std::string_view raw, const base::jsonschema::Schema& schema, View& out) {
  auto value = ParseValid(raw, schema);
  if (!value) return value.error();
  View view;
  if (base::Error err = Decode(*value, view)) return err;
  out = std::move(view);
  return {};
}

// Visits a node before its children and descends into lines as well as groups. The pointers refer
// to elements of the given vectors and dangle once those are changed or destroyed.
void CollectLines(const std::vector<rfqNode>& nodes, std::vector<const rfqNode*>& out) {
  for (const rfqNode& n : nodes) {
    if (n.NodeType == "LINE") out.push_back(&n);
    CollectLines(n.Children, out);
  }
}

// ---- reply bytes ----

void WriteParty(base::json::Writer& w, std::string_view key, const Party& p) {
  // Empty optional members are left out instead of written as "". Text reads an absent member back
  // as "", so a Party survives the round trip and still compares equal in writeReplyCSV.
  w.Key(key).BeginObject();
  w.Key("name").String(p.Name);
  if (!p.TaxID.empty()) w.Key("taxId").String(p.TaxID);
  if (!p.ContactName.empty()) w.Key("contactName").String(p.ContactName);
  if (!p.Phone.empty()) w.Key("phone").String(p.Phone);
  if (!p.Email.empty()) w.Key("email").String(p.Email);
  w.EndObject();
}

void WriteLine(base::json::Writer& w, const replyLine& l) {
  w.BeginObject();
  w.Key("rfqLineId").String(l.RFQLineID);
  w.Key("status").String(l.Status);
  // Presence is decided by the optional, not by its text: a declined line leaves its prices unset
  // and the members disappear.
  if (l.OriginalUnitPrice) w.Key("originalUnitPrice").String(*l.OriginalUnitPrice);
  if (l.NormalizedNetUnitPrice) w.Key("normalizedNetUnitPrice").String(*l.NormalizedNetUnitPrice);
  if (l.LineTotal) w.Key("lineTotal").String(*l.LineTotal);
  if (!l.TaxBasis.empty()) w.Key("taxBasis").String(l.TaxBasis);
  if (!l.Note.empty()) w.Key("note").String(l.Note);
  w.EndObject();
}

// ---- CSV ----

bool NeedsQuotes(std::string_view cell) {
  if (cell == "\\.") return true;
  if (cell.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  if (cell.empty()) return false;
  return base::unicode::IsSpace(base::unicode::DecodeRune(cell).code_point);
}

// Inside quotes a quote is doubled, so ="01234567" becomes "=""01234567""". Carriage returns are
// dropped and each newline is written as CR LF, so "a\r\nb" does not end up with two carriage
// returns.
void AppendCell(std::string& out, std::string_view cell) {
  if (!NeedsQuotes(cell)) {
    out += cell;
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\r') {
      continue;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// A row without cells yields just the line end, which is how the blank line above the table
// arises.
void AppendRow(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    AppendCell(out, cells[i]);
  }
  out += "\r\n";
}

}  // namespace

// Without the schema, being an object is the only shape demanded up front. Text members that are
// missing or not strings come out empty, so this suits only bytes that passed validate before.
base::Error decodeStored(std::string_view raw, rfqDocument& out) {
  auto value = base::json::Parse(raw, {.max_bytes = std::max<std::size_t>(raw.size(), 1)});
  if (!value || !value->is_object()) return errInvalidDocument;
  rfqDocument view;
  if (base::Error err = Decode(*value, view)) return err;
  out = std::move(view);
  return {};
}

// Calling this at start forces the compilation and returns its error, where the two accessors
// below would abort.
base::Error CompileSchemas() { return Schemas().err; }
const base::jsonschema::Schema& rfqSchema() { return Required(Schemas().rfq); }
const base::jsonschema::Schema& replySchema() { return Required(Schemas().reply); }

base::Error rejectDuplicateKeys(std::string_view raw) { return KeyWalker(raw).Run(); }

base::Error validate(std::string_view raw, const base::jsonschema::Schema& schema,
                     rfqDocument& out) {
  return ValidateInto(raw, schema, out);
}

base::Error validate(std::string_view raw, const base::jsonschema::Schema& schema,
                     replyCSVDocument& out) {
  return ValidateInto(raw, schema, out);
}

// Still parses and checks the whole document; what it saves is the decoding into a view.
base::Error validateWritten(std::string_view raw, const base::jsonschema::Schema& schema) {
  auto value = ParseValid(raw, schema);
  return value ? base::Error() : value.error();
}

// The pointers lead into doc, so it must outlive the result and keep its Nodes unchanged.
std::vector<const rfqNode*> lines(const rfqDocument& doc) {
  std::vector<const rfqNode*> out;
  CollectLines(doc.Nodes, out);
  return out;
}

// The calls themselves produce the sorted order, so a new member must be inserted at its place by
// name. Delivery terms, note and payment terms are omitted when empty; the other text members are
// written even when empty, which leaves it to the schema to refuse them.
std::string marshalReply(const replyDocument& r) {
  // Members in ascending byte order of their names.
  base::json::Writer w;
  w.BeginObject();
  WriteParty(w, "buyer", r.Buyer);
  if (!r.DeliveryTerms.empty()) w.Key("deliveryTerms").String(r.DeliveryTerms);
  w.Key("documentId").String(r.DocumentID);
  w.Key("documentNo").String(r.DocumentNo);
  w.Key("issuedAt").String(r.IssuedAt);
  w.Key("lines").BeginArray();
  for (const replyLine& l : r.Lines) WriteLine(w, l);
  w.EndArray();
  if (!r.Note.empty()) w.Key("note").String(r.Note);
  if (!r.PaymentTerms.empty()) w.Key("paymentTerms").String(r.PaymentTerms);
  w.Key("priceBasis").String(r.PriceBasis);
  w.Key("rfqDocumentId").String(r.RFQDocumentID);
  w.Key("rfqDocumentNo").String(r.RFQDocumentNo);
  w.Key("specVersion").String(kSpecVersion);
  WriteParty(w, "supplier", r.Supplier);
  w.Key("totals").BeginObject();
  w.Key("grossTotal").String(r.Totals.GrossTotal);
  w.Key("netTotal").String(r.Totals.NetTotal);
  w.Key("taxAmount").String(r.Totals.TaxAmount);
  w.Key("taxRate").String(r.Totals.TaxRate);
  w.EndObject();
  w.Key("validUntil").String(r.ValidUntil);
  w.EndObject();
  return w.Drain();
}

base::Result<std::string> csvReplyPriceBasis(std::string_view basis) {
  // A line without a taxBasis counts as tax exclusive. For the document as a whole writeReplyCSV
  // rejects an empty basis before it calls this.
  if (basis.empty() || basis == "TAX_EXCLUSIVE") return std::string("未稅");
  if (basis == "TAX_INCLUSIVE") return std::string("含稅");
  return base::Fail("invalid price basis");
}

// Skips leading white space and control characters, then looks at the first character left. For "
// -1" that is the minus at index 1, so the whole text gets an apostrophe in front, "' -1"; "a=b"
// stops at the a and stays as it is.
std::string csvReplyText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const base::unicode::Rune r = base::unicode::DecodeRune(text.substr(i));
    const char32_t cp = r.code_point;
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!r.valid || !(base::unicode::IsSpace(cp) || control)) break;
    // Advance by the bytes of the character, since U+0085 takes two and U+3000 three.
    i += r.length;
  }
  // Text that is empty or all blank runs i to the end; the bound check comes first so that text[i]
  // is not read there.
  if (i < text.size() && std::string_view("=+-@").find(text[i]) != std::string_view::npos) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

// Written as the formula ="01234567", so that a spreadsheet shows text and keeps the leading zero.
// An empty ID stays an empty cell.
std::string csvReplyTaxID(std::string_view tax_id) {
  if (tax_id.empty()) return "";
  return "=\"" + std::string(tax_id) + "\"";
}

base::Error writeReplyCSV(std::string& out, std::string_view rfq_bytes,
                          std::string_view reply_bytes) {
  rfqDocument rfq;
  if (base::Error err = validate(rfq_bytes, rfqSchema(), rfq)) return err;
  replyCSVDocument reply;
  if (base::Error err = validate(reply_bytes, replySchema(), reply)) return err;
  // Parties are compared in all five fields, so even a different phone number makes it the reply
  // to another RFQ.
  if (reply.RFQDocumentID != rfq.DocumentID || reply.RFQDocumentNo != rfq.DocumentNo ||
      !(reply.Buyer == rfq.Buyer) || !(reply.Supplier == rfq.Supplier)) {
    return base::Error("reply does not match RFQ identity");
  }
  if (reply.PriceBasis.empty()) return base::Error("invalid reply price basis");
  auto basis = csvReplyPriceBasis(reply.PriceBasis);
  if (!basis) return base::Error("invalid reply price basis");
  const std::vector<const rfqNode*> rfq_lines = lines(rfq);
  if (rfq_lines.size() != reply.Lines.size()) {
    return base::Error("reply line count does not match RFQ");
  }
  // Maps each reply line by its RFQ line ID, so the reply may list its lines in any order while
  // the CSV follows the RFQ.
  std::map<std::string, const replyLine*> index;
  for (const replyLine& l : reply.Lines) {
    if (!index.emplace(l.RFQLineID, &l).second) return base::Error("duplicate reply line ID");
  }

  // Free text goes through csvReplyText; IDs, dates, quantities and amounts are copied as the
  // validated documents hold them.
  std::vector<std::vector<std::string>> rows = {
      {"回價單號", csvReplyText(reply.DocumentNo)},
      {"回價時間", reply.IssuedAt},
      {"原詢價單號", csvReplyText(rfq.DocumentNo)},
      {"原詢價單 ID", rfq.DocumentID},
      {"詢價方", csvReplyText(rfq.Buyer.Name)},
      {"詢價方統編", csvReplyTaxID(rfq.Buyer.TaxID)},
      {"報價方", csvReplyText(rfq.Supplier.Name)},
      {"報價方統編", csvReplyTaxID(rfq.Supplier.TaxID)},
      {"工程名稱", csvReplyText(rfq.Project.Name)},
      {"回價有效日期", reply.ValidUntil},
      {"回價計價基礎", *basis},
      {"回價付款條件", csvReplyText(reply.PaymentTerms)},
      {"回價交付條件", csvReplyText(reply.DeliveryTerms)},
      {"回價說明", csvReplyText(reply.Note)},
      {"未稅總額", reply.Totals.NetTotal},
      {"稅率", reply.Totals.TaxRate},
      {"稅額", reply.Totals.TaxAmount},
      {"含稅總額", reply.Totals.GrossTotal},
      {},
      {"項次", "詢價列 ID", "名稱", "規格", "單位", "詢價數量", "回價狀態", "原始單價", "未稅單價",
       "列金額", "單價計價基礎", "回價備註"},
  };
  for (const rfqNode* line : rfq_lines) {
    auto it = index.find(line->ID);
    if (it == index.end()) return base::Error("missing reply line ID");
    const replyLine& r = *it->second;
    // Erasing ends the life of the iterator but not of r, which refers to the line in reply.Lines.
    // An RFQ that repeats a line ID finds no entry the second time and fails as missing.
    index.erase(it);
    std::string status, line_basis;
    if (r.Status == "QUOTED") {
      status = "已報價";
      auto b = csvReplyPriceBasis(r.TaxBasis);
      if (!b) return b.error();
      line_basis = *b;
    } else if (r.Status == "DECLINED") {
      status = "不報價";
    } else {
      return base::Error("unknown reply status");
    }
    rows.push_back({csvReplyText(line->ItemNo), line->ID, csvReplyText(line->Name),
                    csvReplyText(line->Particulars), csvReplyText(line->Unit), line->Quantity,
                    status, r.OriginalUnitPrice.value_or(""), r.NormalizedNetUnitPrice.value_or(""),
                    r.LineTotal.value_or(""), line_basis, csvReplyText(r.Note)});
  }
  if (!index.empty()) return base::Error("unknown reply line ID");
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding of the Chinese
  // labels.
  std::string csv = "\xEF\xBB\xBF";
  for (const auto& row : rows) AppendRow(csv, row);
  out += csv;
  return {};
}

}  // namespace rfqexchange
