/*
 * Turns two uploaded XML documents into a job that pairs every walked item with ranked dictionary
 * records. Analyze parses both into trees, indexes the dictionary by normalized code, name and
 * name prefix, then lets one Analysis object walk the source's list sections and append rows to
 * the job. Unknown structure only marks the job incomplete, while malformed input or an exceeded
 * row or text limit fails the whole call. The job, the dictionary and the source tree must outlive
 * the Analysis, which holds references and views into them.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/unicode/unicode.h"
#include "base/xml/reader.h"
#include "platform/pcces/diagnostics/diagnostics.h"
#include "platform/pcces/diagnostics/tree.h"
#include "platform/pcces/pcces.h"

namespace platform::pcces::diagnostics {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr int kMaxDepth = 64;
constexpr std::int64_t kMaxElements = 150'000;
constexpr std::size_t kMaxVersionRunes = 200;
// Lookups beyond this many records mark the search as limited; each gives at most this many.
constexpr std::size_t kMaxLookup = 200;
// The texts that a job holds, summed over its rows and kept candidates.
constexpr std::size_t kMaxJobTextBytes = 20 * 1024 * 1024;

// Covers just the four characters XML itself counts as white space, so other Unicode spaces
// outside the root are refused. An empty string passes.
bool IsXmlSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool Blank(std::string_view s) { return base::unicode::TrimSpace(s).empty(); }

// The search form: white space gone, full-width ASCII forms narrowed, lower case. Invalid bytes
// become U+FFFD so that two different broken texts cannot meet by accident of their bytes.
std::string Normalized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::unicode::Rune r = base::unicode::DecodeRune(s);
    s.remove_prefix(r.length);
    char32_t cp = r.valid ? r.code_point : base::unicode::kReplacementChar;
    if (r.valid && base::unicode::IsSpace(cp)) continue;
    // Full-width forms sit exactly 0xFEE0 above their ASCII twins: U+FF21 becomes 0x41, the letter
    // A, which the final lower-casing turns into a.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      base::unicode::AppendRune(out, cp);
    }
  }
  return base::unicode::ToLower(out);
}

// The first two code points of a search form.
std::string_view Prefix(std::string_view form) {
  // Counts bytes, not characters: two three-byte characters give 6. A form of one code point is
  // returned whole and an empty one stays empty. The result is a view into form, so it must not
  // outlive it.
  std::size_t at = 0;
  for (int i = 0; i < 2 && at < form.size(); ++i) {
    at += base::unicode::DecodeRune(form.substr(at)).length;
  }
  return form.substr(0, at);
}

// Ignores the attribute's namespace; AmbiguousValues is what catches a code attribute in a foreign
// one.
const XmlAttr* FirstAttr(const XmlNode& n, std::string_view local) {
  for (const XmlAttr& a : n.attrs) {
    if (a.local == local) return &a;
  }
  return nullptr;
}

// A child's text by local name, preferring the first in Traditional Chinese.
std::string_view ChildText(const XmlNode& n, std::string_view local) {
  const XmlNode* first = nullptr;
  for (const XmlNode& c : n.children) {
    if (c.local != local) continue;
    if (first == nullptr) first = &c;
    const XmlAttr* lang = FirstAttr(c, "language");
    if (lang != nullptr && lang->value == "zh-TW") return c.text;
  }
  // A missing child and an empty one both give an empty text, which BuildRow reports as a missing
  // value. The view points into the tree.
  return first == nullptr ? std::string_view() : std::string_view(first->text);
}

bool IsItem(std::string_view local) { return local == "PayItem" || local == "WorkItem"; }

std::string_view CodeAttribute(const XmlNode& item) {
  return item.local == "WorkItem" ? "itemCode" : "refItemCode";
}

// Values that the file states more than once, or in a form the vocabulary does not have, cannot
// be trusted to be the item's: such an item is shown, never matched.
bool AmbiguousValues(const XmlNode& item, std::string_view ns) {
  if (item.space != ns) return true;
  const std::string_view code_name = CodeAttribute(item);
  const XmlAttr* code = nullptr;
  for (const XmlAttr& a : item.attrs) {
    if (a.local != code_name) continue;
    if (!a.space.empty()) return true;
    // Comparing with the previous one is enough, since the first difference returns: all earlier
    // values were equal. Repeats that agree are accepted.
    if (code != nullptr && code->value != a.value) return true;
    code = &a;
  }
  struct Seen {
    std::string_view local, language, text;
  };
  std::vector<Seen> seen;
  for (const XmlNode& c : item.children) {
    if (c.local != "Description" && c.local != "Unit") continue;
    // A nested element would split the text, and the tree keeps no order between text and
    // children, so the value could not be read reliably.
    if (c.space != ns || !c.children.empty()) return true;
    const XmlAttr* lang = nullptr;
    for (const XmlAttr& a : c.attrs) {
      if (a.local != "language" || !a.space.empty()) return true;
      if (lang != nullptr && lang->value != a.value) return true;
      lang = &a;
    }
    const std::string_view language = lang == nullptr ? std::string_view() : lang->value;
    for (const Seen& s : seen) {
      // Differing texts are fine across languages: a zh-TW and an en Description may disagree, but
      // two zh-TW ones with different texts make the item ambiguous.
      if (s.local == c.local && s.language == language && s.text != c.text) return true;
    }
    seen.push_back({c.local, language, c.text});
  }
  return false;
}

// Keeps the search forms next to the original values, so that each dictionary text is normalized
// once and not again for every row.
struct Record {
  Candidate candidate;
  std::string code_form, name_form, unit_form;
  bool matchable = false;  // name and unit not blank
};

using Index = std::unordered_map<std::string, std::vector<std::uint32_t>>;

// The indexes hold positions in records, not pointers, so they stay right while the vector grows
// and when the whole struct is moved.
struct Dictionary {
  std::vector<Record> records;
  Index by_code, by_name, by_prefix;
};

// Elements other than mrsbaseA are skipped, but one malformed record refuses the whole dictionary.
// Each index list ends up in document order, which later decides which records a limited lookup
// keeps.
base::Result<Dictionary> IndexDictionary(const XmlNode& root) {
  Dictionary d;
  for (const XmlNode& rec : root.children) {
    if (rec.local != "mrsbaseA") continue;
    if (!rec.space.empty()) return base::Fail(ErrInvalid);
    // Tested before adding, so exactly kMaxRecords records pass and one more fails.
    if (d.records.size() == kMaxRecords) return base::Fail(ErrInvalid);
    const XmlNode* fields[3] = {nullptr, nullptr, nullptr};
    for (const XmlNode& f : rec.children) {
      const int slot = f.local == "pccesCode"  ? 0
                       : f.local == "cName"    ? 1
                       : f.local == "unitName" ? 2
                                               : -1;
      if (slot < 0) continue;
      // A filled slot means the field is repeated, which is refused even if both texts agree.
      if (fields[slot] != nullptr || !f.space.empty() || !f.children.empty() || !f.attrs.empty()) {
        return base::Fail(ErrInvalid);
      }
      fields[slot] = &f;
    }
    // The code must have text and the name element must exist, but a blank name or an absent unit
    // is allowed. Such a record can still be found by its code, though matchable keeps it at
    // TEXT_HINT.
    if (fields[0] == nullptr || fields[1] == nullptr || Blank(fields[0]->text)) {
      return base::Fail(ErrInvalid);
    }
    Record r;
    r.candidate.id = "dictionary-" + std::to_string(d.records.size() + 1);
    r.candidate.code = fields[0]->text;
    r.candidate.name = fields[1]->text;
    if (fields[2] != nullptr) r.candidate.unit = fields[2]->text;
    r.code_form = Normalized(r.candidate.code);
    r.name_form = Normalized(r.candidate.name);
    r.unit_form = Normalized(r.candidate.unit);
    r.matchable = !Blank(r.candidate.name) && !Blank(r.candidate.unit);
    // Taken before the push_back below, so it is the position the record is about to get.
    // kMaxRecords keeps it well within 32 bits.
    const auto at = static_cast<std::uint32_t>(d.records.size());
    d.by_code[r.code_form].push_back(at);
    d.by_name[r.name_form].push_back(at);
    if (const std::string_view p = Prefix(r.name_form); !p.empty()) {
      d.by_prefix[std::string(p)].push_back(at);
    }
    d.records.push_back(std::move(r));
  }
  if (d.records.empty()) return base::Fail(ErrInvalid);
  return d;
}

// Returns a reference, so the empty list is static and stays valid after the call, like the lists
// inside the index.
const std::vector<std::uint32_t>& Lookup(const Index& index, const std::string& key) {
  static const std::vector<std::uint32_t> kNone;
  const auto it = index.find(key);
  return it == index.end() ? kNone : it->second;
}

// Lower is better; everything that is neither EXACT nor NORMALIZED ranks last.
int Rank(std::string_view match) { return match == "EXACT" ? 0 : match == "NORMALIZED" ? 1 : 2; }

class Analysis {
 public:
  Analysis(Job& job, const Dictionary& dict, std::string_view ns)
      : job_(job), dict_(dict), ns_(ns), seen_(dict.records.size(), 0) {}

  // Adds an item's row before those of the items nested in it, so rows follow document order.
  // Nested items keep the section of the list they started from. The depth limit set in ParseTree
  // also bounds this recursion.
  void Walk(const XmlNode& n, std::string_view section) {
    if (limit_hit_) return;
    if (IsItem(n.local)) BuildRow(n, section);
    for (const XmlNode& c : n.children) {
      if (IsItem(c.local)) {
        Walk(c, section);
      } else if (c.local == "Unit" || c.local == "Price" || c.local == "Amount" ||
                 c.local == "Remark" || c.local == "Quantity" || c.local == "Description") {
        // These are expected to be plain leaves in the sheet's namespace. Anything else is
        // flagged, and the walk does not go deeper.
        if (!c.children.empty() || c.space != ns_) MarkStructure();
      } else {
        // Items below an unknown element get no rows; the flag is the only trace of them.
        MarkStructure();
      }
    }
  }

  // The complete flag doubles as the guard that adds the limitation only once, however many
  // oddities are found.
  void MarkStructure() {
    if (!job_.complete) return;
    job_.complete = false;
    job_.limitations.emplace_back("UNRECOGNIZED_STRUCTURE");
  }

  bool limit_hit() const { return limit_hit_; }

 private:
  void BuildRow(const XmlNode& n, std::string_view section) {
    // The row after the last permitted one sets the flag, which stops the walk and makes Analyze
    // fail instead of returning a shortened job.
    if (job_.rows.size() == kMaxRows) {
      limit_hit_ = true;
      return;
    }
    if (n.space != ns_) MarkStructure();
    Row row;
    row.id = "row-" + std::to_string(job_.rows.size() + 1);
    row.section = section;
    row.position = n.position;
    if (const XmlAttr* code = FirstAttr(n, CodeAttribute(n))) row.code = code->value;
    row.name = ChildText(n, "Description");
    row.unit = ChildText(n, "Unit");
    const bool ambiguous = AmbiguousValues(n, ns_);
    if (ambiguous) MarkStructure();

    const std::string code_form = Normalized(row.code);
    const std::string name_form = Normalized(row.name);
    const std::string unit_form = Normalized(row.unit);
    // The order matters: code hits come first, then equal names, then names sharing the first two
    // characters. The stable sort below keeps this order among candidates of equal rank.
    const std::vector<std::uint32_t>* lists[3] = {
        &Lookup(dict_.by_code, code_form),
        &Lookup(dict_.by_name, name_form),
        &Lookup(dict_.by_prefix, std::string(Prefix(name_form))),
    };
    bool limited = false;
    // Stamps start at 1 for the first row while seen_ starts at 0, so no record counts as seen at
    // first. The row limit keeps the counter from wrapping.
    ++stamp_;
    for (const auto* list : lists) {
      if (list->size() > kMaxLookup) limited = true;
      // A list of 350 records gives its first 200 and marks the row limited, so a better match
      // further down may go unseen.
      const std::size_t take = std::min(list->size(), kMaxLookup);
      for (std::size_t i = 0; i < take; ++i) {
        const std::uint32_t at = (*list)[i];
        // A record found by both code and name is kept once, at its first place.
        if (seen_[at] == stamp_) continue;
        seen_[at] = stamp_;
        const Record& r = dict_.records[at];
        Candidate c = r.candidate;
        // Compares the texts as they were written. An ambiguous item or a record without name or
        // unit falls through to TEXT_HINT even when all three are equal.
        if (!ambiguous && r.matchable && r.candidate.code == row.code &&
            r.candidate.name == row.name && r.candidate.unit == row.unit) {
          c.match = "EXACT";
        } else if (!ambiguous && r.matchable && r.code_form == code_form &&
                   r.name_form == name_form && r.unit_form == unit_form) {
          c.match = "NORMALIZED";
        } else {
          c.match = "TEXT_HINT";
        }
        row.candidates.push_back(std::move(c));
      }
    }
    std::stable_sort(
        row.candidates.begin(), row.candidates.end(),
        [](const Candidate& a, const Candidate& b) { return Rank(a.match) < Rank(b.match); });
    // Up to 600 candidates can arrive here, 200 from each list. Cutting after the sort drops the
    // weakest ones first.
    if (row.candidates.size() > kMaxCandidates) {
      limited = true;
      row.candidates.resize(kMaxCandidates);
    }

    // After the sort the front candidate is the best, so it alone decides the status. The checks
    // below add reasons and may override that status, but they leave the reason set here in place.
    if (row.candidates.empty()) {
      row.status = "NOT_COVERED";
      row.reasons = {"SOURCE_NOT_COVERED"};
    } else if (row.candidates.front().match == "EXACT") {
      row.status = "SOURCE_MATCH";
      row.reasons = {"EXACT_SOURCE_VALUES"};
    } else if (row.candidates.front().match == "NORMALIZED") {
      row.status = "NORMALIZED_HINT";
      row.reasons = {"NORMALIZATION_IS_SEARCH_ONLY"};
    } else {
      row.status = "NEEDS_REVIEW";
      row.reasons = {"VALUES_DIFFER"};
    }
    if (limited) row.reasons.emplace_back("CANDIDATE_SEARCH_LIMITED");
    if (Blank(row.code)) row.reasons.emplace_back("EMPTY_CODE");
    if (Blank(row.name) || Blank(row.unit)) {
      row.status = "NEEDS_REVIEW";
      row.reasons.emplace_back("MISSING_SOURCE_VALUES");
    }
    // BuildCorrectionPlan looks for this reason and refuses a plan that accepts a candidate for
    // such a row.
    if (ambiguous) {
      row.status = "NEEDS_REVIEW";
      row.reasons.emplace_back("UNRECOGNIZED_STRUCTURE");
    }

    // Counted after the cut, so dropped candidates cost nothing. The sum runs over all rows, and
    // the row that takes it past the cap is not stored.
    text_bytes_ += row.name.size() + row.code.size() + row.unit.size() + row.position.size();
    for (const Candidate& c : row.candidates) {
      text_bytes_ += c.code.size() + c.name.size() + c.unit.size();
    }
    if (text_bytes_ > kMaxJobTextBytes) {
      limit_hit_ = true;
      return;
    }
    job_.rows.push_back(std::move(row));
  }

  Job& job_;
  const Dictionary& dict_;
  std::string_view ns_;
  // Which records the current row's pool holds already: the row's stamp, without clearing.
  std::vector<std::uint32_t> seen_;
  std::uint32_t stamp_ = 0;
  std::size_t text_bytes_ = 0;
  bool limit_hit_ = false;
};

}  // namespace

// Both documents go through here. Namespaces are not judged at this stage; the tree only records
// them for the callers to check.
base::Result<XmlNode> ParseTree(std::string_view bytes) {
  // The size is measured with the byte order mark still in place.
  if (bytes.empty() || bytes.size() > kMaxDocumentBytes) return base::Fail(ErrInvalid);
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  auto reader =
      base::xml::Reader::Open(bytes, {.max_depth = kMaxDepth, .max_elements = kMaxElements},
                              {.namespace_declarations = true});
  if (!reader) return base::Fail(ErrInvalid);
  XmlNode root;
  bool have_root = false;
  // The open elements, innermost last, each with the number of its children by name so far; a
  // parent's children are only appended to while none of them is open, so the pointers hold.
  struct Open {
    XmlNode* node;
    std::unordered_map<std::string, int> counts;
  };
  std::vector<Open> open;
  for (;;) {
    base::Result<bool> more = reader->Next();
    if (!more) return base::Fail(ErrInvalid);
    if (!*more) break;
    switch (reader->event()) {
      case base::xml::Event::kStart: {
        XmlNode* node = nullptr;
        if (open.empty()) {
          if (have_root) return base::Fail(ErrInvalid);
          have_root = true;
          node = &root;
          node->position = "/" + std::string(reader->local_name()) + "[1]";
        } else {
          Open& parent = open.back();
          std::string key(reader->namespace_uri());
          // The zero byte, which XML text cannot contain, separates namespace and name, so two
          // different pairs cannot run together into one key.
          key.push_back('\0');
          key += reader->local_name();
          // A new key starts at 0, so the first child gets 1. The third PayItem under DetailList
          // ends in /DetailList[1]/PayItem[3], whatever other elements stand between.
          const int ordinal = ++parent.counts[key];
          node = &parent.node->children.emplace_back();
          node->position = parent.node->position + "/" + std::string(reader->local_name()) + "[" +
                           std::to_string(ordinal) + "]";
        }
        node->space = reader->namespace_uri();
        node->local = reader->local_name();
        node->attrs.reserve(reader->attributes().size());
        for (const base::xml::Attribute& a : reader->attributes()) {
          node->attrs.push_back(
              {std::string(a.namespace_uri), std::string(a.local_name), std::string(a.value)});
        }
        // This may reallocate the stack, so the parent reference above must not be used after it.
        open.push_back({node, {}});
        break;
      }
      case base::xml::Event::kText:
        if (open.empty()) {
          if (!IsXmlSpace(reader->text())) return base::Fail(ErrInvalid);
        } else {
          // Text can come in several pieces around child elements; they are joined here. A child's
          // own text goes to the child alone.
          open.back().node->text += reader->text();
        }
        break;
      case base::xml::Event::kEnd:
        if (open.empty()) return base::Fail(ErrInvalid);
        open.pop_back();
        break;
    }
  }
  if (!have_root || !open.empty()) return base::Fail(ErrInvalid);
  return root;
}

base::Result<Job> Analyze(std::string_view etender, std::string_view dictionary,
                          std::string_view dictionary_version) {
  // The label must have visible text, and its length is limited in code points, not bytes.
  if (Blank(dictionary_version) || !base::unicode::ValidUtf8(dictionary_version) ||
      base::unicode::RuneCount(dictionary_version) > kMaxVersionRunes) {
    return base::Fail(ErrInvalid);
  }
  base::Result<XmlNode> source = ParseTree(etender);
  if (!source) return base::Fail(source.error());
  base::Result<XmlNode> dict_root = ParseTree(dictionary);
  if (!dict_root) return base::Fail(dict_root.error());
  // Past this check the source namespace is the known one, so Analysis can compare every element
  // with source->space.
  if (source->local != "ETenderSheet" || source->space != kETenderNamespace ||
      dict_root->local != "NewDataSet" || !dict_root->space.empty()) {
    return base::Fail(ErrInvalid);
  }
  const XmlAttr* type = FirstAttr(*source, "documentType");
  if (type == nullptr ||
      (type->value != "budget" && type->value != "request" && type->value != "submit")) {
    return base::Fail(ErrInvalid);
  }

  Job job;
  job.id = base::uuid::NewV4();
  job.revision = 1;
  job.complete = true;
  // Hashes the bytes as uploaded, including any byte order mark. ApplyDecisions later compares
  // these values to tie decisions to the same two files.
  job.source_sha256 = base::crypto::Sha256Hex(etender);
  job.dictionary_sha256 = base::crypto::Sha256Hex(dictionary);
  job.dictionary_version = dictionary_version;
  job.document_type = type->value;
  if (const XmlAttr* v = FirstAttr(*source, "applicationVersion")) {
    job.application_version = v->value;
  }
  // Must come before the walk: this assignment replaces the list, while MarkStructure appends to
  // it.
  job.limitations = {"OFFICIAL_RATES_NOT_VALIDATED", "DICTIONARY_IS_NOT_COMPLETE_OFFICIAL_RULES"};

  base::Result<Dictionary> dict = IndexDictionary(*dict_root);
  if (!dict) return base::Fail(dict.error());

  Analysis analysis(job, *dict, source->space);
  for (const XmlNode& child : source->children) {
    if (child.local == "DetailList" || child.local == "ResourceList" ||
        child.local == "CostBreakdownList") {
      analysis.Walk(child, child.local);
    } else if (child.local == "TenderInformation") {
      for (const XmlNode& rate : child.children) {
        if (rate.local == "FitRatio" || rate.local == "CorrectRatio" ||
            rate.local == "WeightFitRatio" || rate.local == "WeightCorrectRatio") {
          // Kept as text without parsing. If a rate is repeated, the last one wins.
          job.historical_rates[rate.local] = rate.text;
        }
      }
    } else if (child.local != "GrandTotalInformation") {
      analysis.MarkStructure();
    }
  }
  // A source without a single item is refused just like one over the limits.
  if (analysis.limit_hit() || job.rows.empty()) return base::Fail(ErrInvalid);
  return job;
}

}  // namespace platform::pcces::diagnostics
