/*
 * Turns JSON values into text by two routes that share one string escaper. WriteCompact walks a
 * finished tree and appends straight to a string, sorting members for the canonical form. Writer
 * takes one call at a time and keeps a stack of open levels, from which it derives commas,
 * indentation and nesting errors. A nesting error does not stop the output: the first one is
 * remembered and makes Finish fail. Writer's Raw joins the routes, using WriteCompact when compact
 * and Writer's own calls when indenting.
 */
#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/json/utf8.h"

namespace base::json {
namespace {

// True for the three-byte sequence of a code point that is written as it is, for every lead but
// E0 and ED (whose second byte has a narrower range), U+2028 and U+2029 aside.
inline bool IsPlainThreeByte(const unsigned char* p, const unsigned char* end) {
  // The length test comes first because the others read p[1] and p[2]. Masking the last byte with
  // FE matches both A8 and A9, the ends of U+2028 and U+2029.
  return end - p >= 3 && p[0] >= 0xE1 && p[0] <= 0xEF && p[0] != 0xED && (p[1] & 0xC0) == 0x80 &&
         (p[2] & 0xC0) == 0x80 && !(p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8);
}

void WriteValue(Writer& w, const Value& v) { w.Raw(v); }

// Compact output size, ignoring escapes: reserving it up front saves the copies of growing.
size_t EstimateSize(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
    case Type::kBool:
      // Five is the length of "false"; "null" and "true" need one less.
      return 5;
    case Type::kNumber:
      return v.number_text().size();
    case Type::kString:
      return v.string_value().size() + 2;
    case Type::kArray: {
      // Two brackets and one comma per element, which is one comma too many unless the array is
      // empty: [1,12.50] is estimated at 2 + 2 + 1 + 5 = 10 bytes and takes 9.
      size_t n = 2 + v.elements().size();
      for (const auto& e : v.elements()) n += EstimateSize(e);
      return n;
    }
    case Type::kObject: {
      size_t n = 2;
      // The 4 covers the key's two quotes, the colon and a comma.
      for (const auto& m : v.members()) n += m.key.size() + 4 + EstimateSize(m.value);
      return n;
    }
  }
  return 0;
}

// Compact output of a whole value, without the call-by-call checks of Writer; members sorted
// byte-wise when sort_keys (the canonical form).
void WriteCompact(std::string& out, const Value& v, bool html_safe, bool sort_keys) {
  switch (v.type()) {
    case Type::kNull:
      out += "null";
      return;
    case Type::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Type::kNumber:
      out += v.number_text();
      return;
    case Type::kString:
      AppendQuoted(out, v.string_value(), html_safe);
      return;
    case Type::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.elements()) {
        if (!first) out += ',';
        first = false;
        WriteCompact(out, e, html_safe, sort_keys);
      }
      out += ']';
      return;
    }
    case Type::kObject: {
      auto member = [&](const Member& m, bool first) {
        if (!first) out += ',';
        AppendQuoted(out, m.key, html_safe);
        out += ':';
        WriteCompact(out, m.value, html_safe, sort_keys);
      };
      out += '{';
      if (sort_keys) {
        // Sorts pointers, so the value stays untouched and no member is copied.
        std::vector<const Member*> sorted;
        sorted.reserve(v.members().size());
        for (const auto& m : v.members()) sorted.push_back(&m);
        // Keys are compared as stored, before escaping. The stable sort keeps members with equal
        // keys in their original order, so the output stays deterministic.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], i == 0);
      } else {
        const auto& members = v.members();
        for (size_t i = 0; i < members.size(); ++i) member(members[i], i == 0);
      }
      out += '}';
      return;
    }
  }
}

// Scans for the first byte that needs a closer look. Without one the string is copied whole;
// otherwise the clean prefix is kept and the rest is handled run by run. s must not point into
// out, because growing out may move its buffer.
void AppendQuotedAs(std::string& out, std::string_view s, bool html_safe, bool short_escapes) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const begin = p;
  const auto* end = p + s.size();
  // The scan may also stop at sequences that turn out to need no escape, so stopping means only
  // that the loop below has to decide.
  p = internal::SkipPlainBytes(p, end, html_safe, internal::ThreeByte::kCommonButE2, begin);
  if (p == end) {
    // Ids, codes and names mostly need no escape: one copy between the quotes.
    // The size is taken from s rather than from the callback's argument, which some library
    // versions hand over as the whole capacity.
    const size_t at = out.size();
    const size_t size = at + s.size() + 2;
    // The callback fills the new bytes without their being zeroed first; what out held before
    // position at is kept.
    out.resize_and_overwrite(size, [&](char* buf, size_t) {
      buf[at] = '"';
      internal::CopyBytes(buf + at + 1, s.data(), s.size());
      buf[size - 1] = '"';
      return size;
    });
    return;
  }
  // The rest is written into room for the worst case, six bytes for each one left (an escape),
  // so that no escape pays for a check of the string's capacity.
  const size_t at = out.size();
  const auto prefix = static_cast<size_t>(p - begin);
  // For a"b the prefix is 1 byte and 2 are left, so room is made for 1 + 12 + 2 = 15 bytes, of
  // which 6 are used. Raising any escape above six bytes per input byte would overrun this buffer.
  out.resize_and_overwrite(at + prefix + 6 * static_cast<size_t>(end - p) + 2, [&](char* buf,
                                                                                   size_t) {
    char* o = buf + at;
    *o++ = '"';
    auto copy = [&](const unsigned char* from, const unsigned char* to) {
      internal::CopyBytes(o, reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
      o += to - from;
    };
    auto put = [&](std::string_view text) {
      std::memcpy(o, text.data(), text.size());
      o += text.size();
    };
    auto unicode_escape = [&](unsigned cp) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Each shift picks four bits, highest first: 0x2028 gives the digits 2, 0, 2, 8.
      const char e[6] = {
          '\\',         'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15],
          kHex[cp & 15]};
      put({e, 6});
    };
    copy(begin, p);
    // Each round copies a plain run and then consumes at least one further byte, so the loop ends.
    while (p != end) {
      const unsigned char* q =
          internal::SkipPlainBytes(p, end, html_safe, internal::ThreeByte::kCommonButE2, begin);
      copy(p, q);
      p = q;
      if (p == end) break;
      const unsigned char c = *p;
      if (c >= 0x80) {
        // Most non-ASCII text here is CJK: three-byte sequences whose continuation bytes take the
        // full 80..BF range (every lead but E0 and ED), U+2028 and U+2029 (E2 80 A8/A9) aside.
        if (IsPlainThreeByte(p, end)) {
          q = p;
          do {
            // Finds the end of the whole run first, so that it is copied in one piece and not
            // three bytes at a time.
            q += 3;
          } while (IsPlainThreeByte(q, end));
          copy(p, q);
          p = q;
          continue;
        }
        // A length of 0 marks bytes that do not form a valid sequence, including one cut off by
        // the end of the string.
        const size_t n = internal::Utf8SequenceLength(p, end);
        // U+2028 and U+2029 end lines in JavaScript, so scripts embedding the output break.
        const bool line_separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
        if (n != 0 && !line_separator) {
          copy(p, p + n);
          p += n;
        } else if (n == 0) {
          put("\\ufffd");
          ++p;
        } else {
          unicode_escape(p[2] == 0xA8 ? 0x2028 : 0x2029);
          p += 3;
        }
        continue;
      }
      switch (c) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        case '\b':
          if (short_escapes) {
            put("\\b");
          } else {
            unicode_escape(c);
          }
          break;
        case '\f':
          if (short_escapes) {
            put("\\f");
          } else {
            unicode_escape(c);
          }
          break;
        default:
          unicode_escape(c);
          break;
      }
      ++p;
    }
    *o++ = '"';
    // The returned length trims the string to what was written, dropping the unused worst-case
    // room.
    return static_cast<size_t>(o - buf);
  });
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool html_safe) {
  AppendQuotedAs(out, s, html_safe, false);
}

void AppendQuotedShortEscapes(std::string& out, std::string_view s) {
  AppendQuotedAs(out, s, true, true);
}

Writer::Writer(WriteOptions options) : options_(options) {}

void Writer::Misuse(std::string_view what) {
  // Keeps the first misuse only, since later ones are often just its consequences.
  if (misuse_.empty()) misuse_ = what;
}

void Writer::NewLine() {
  out_ += '\n';
  // Indents by the levels open now. The End calls pop their level first, so a closing bracket
  // lines up with the line that opened it.
  out_.append(2 * levels_.size(), ' ');
}

// Runs before every value and writes whatever must separate it from the one before. After a key
// there is nothing to add, since Key has already written the comma, line break and colon.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) {
    // Only recorded: the value is still written, and Finish reports the error.
    if (wrote_top_) Misuse("second top-level value");
    wrote_top_ = true;
    return;
  }
  Level& level = levels_.back();
  if (level.object) Misuse("value without a key in an object");
  if (!level.first) out_ += ',';
  level.first = false;
  if (options_.indent) NewLine();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  // The level is pushed after BeforeValue, so the comma and indentation belong to the enclosing
  // level.
  out_ += '{';
  levels_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::EndObject() {
  // after_key_ is tested as well, so a key without a value cannot be closed over. On misuse
  // nothing is written and the level stays open.
  if (levels_.empty() || !levels_.back().object || after_key_) {
    Misuse("EndObject without an open object");
    return *this;
  }
  // Read before the pop removes it; an empty object stays {} on one line even when indenting.
  const bool empty = levels_.back().first;
  levels_.pop_back();
  if (options_.indent && !empty) NewLine();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::EndArray() {
  if (levels_.empty() || levels_.back().object || after_key_) {
    Misuse("EndArray without an open array");
    return *this;
  }
  const bool empty = levels_.back().first;
  levels_.pop_back();
  if (options_.indent && !empty) NewLine();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (levels_.empty() || !levels_.back().object || after_key_) {
    Misuse("Key outside an object");
    return *this;
  }
  Level& level = levels_.back();
  if (!level.first) out_ += ',';
  // Marked here because BeforeValue returns early after a key and would not do it; without this
  // the next key would lack its comma.
  level.first = false;
  if (options_.indent) NewLine();
  AppendQuoted(out_, key, options_.html_safe);
  out_ += options_.indent ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, options_.html_safe);
  return *this;
}

Writer& Writer::Int(int64_t n) {
  BeforeValue();
  // 24 bytes are enough: the longest int64, -9223372036854775808, has 20 characters. to_chars adds
  // no terminator, so the end comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::NumberText(std::string_view text) {
  BeforeValue();
  if (!IsNumberText(text)) {
    // Never copy unchecked text into the document; null keeps its shape.
    Misuse("invalid number text");
    out_ += "null";
    return *this;
  }
  out_ += text;
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// When indenting, the tree is replayed through the public calls, so its lines continue from the
// current depth. Compact output needs only one BeforeValue for the whole tree.
Writer& Writer::Raw(const Value& v) {
  if (!options_.indent) {
    BeforeValue();
    WriteCompact(out_, v, options_.html_safe, false);
    return *this;
  }
  switch (v.type()) {
    case Type::kNull:
      return Null();
    case Type::kBool:
      return Bool(v.bool_value());
    case Type::kNumber:
      BeforeValue();
      out_ += v.number_text();
      return *this;
    case Type::kString:
      return String(v.string_value());
    case Type::kArray:
      BeginArray();
      for (const auto& e : v.elements()) WriteValue(*this, e);
      return EndArray();
    case Type::kObject:
      BeginObject();
      for (const auto& m : v.members()) {
        Key(m.key);
        WriteValue(*this, m.value);
      }
      return EndObject();
  }
  return *this;
}

Result<std::string> Writer::Finish() && {
  // Covers open levels and a key still waiting for its value. An earlier misuse takes precedence,
  // because Misuse does not overwrite.
  if (!levels_.empty() || after_key_) Misuse("document not closed");
  if (!wrote_top_) Misuse("empty document");
  if (!misuse_.empty()) return Fail("json: writer misuse: " + misuse_);
  if (options_.trailing_newline) out_ += '\n';
  return std::move(out_);
}

std::string Write(const Value& v, const WriteOptions& options) {
  Writer w(options);
  // A parsed tree is written back at about the size it was read from, which saves a walk.
  const size_t estimate = v.parsed_size() != 0 ? v.parsed_size() : EstimateSize(v);
  // The extra sixteenth leaves room for some escapes: an estimate of 160 reserves 171 bytes. It is
  // only a hint, and the string still grows if the output is longer.
  w.Reserve(estimate + estimate / 16 + 1);
  w.Raw(v);
  // Dereferenced unchecked: Raw on a fresh Writer makes one well-nested top-level value, so there
  // is no misuse for Finish to report.
  return *std::move(w).Finish();
}

std::string Canonical(const Value& v) {
  std::string out;
  // Uses the walk and not parsed_size, so the size of the source text plays no part here.
  const size_t estimate = EstimateSize(v);
  out.reserve(estimate + estimate / 16);
  WriteCompact(out, v, true, true);
  return out;
}

}  // namespace base::json
