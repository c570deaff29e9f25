// JSON output. Write serialises a Value; Writer emits a document call by call for hot paths
// that know their members' order. Strings are escaped as Go's encoding/json does (peers and
// stored hashes expect those bytes): \" \\ \n \r \t, other control characters as \u00xx, "<"
// ">" "&" as \u003c \u003e \u0026 unless html_safe is off, U+2028 and U+2029 escaped, and
// every invalid UTF-8 byte replaced by \ufffd. Numbers are written as their text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace base::json {

struct WriteOptions {
  bool html_safe = true;
  // One "\n" after the document, as response bodies end.
  bool trailing_newline = false;
  // Two spaces per level and one member or element per line; compact when false.
  bool indent = false;
};

std::string Write(const Value& v, const WriteOptions& options = {});

// Sorted keys (byte-wise, which is code point order in UTF-8), no white space, the writer's
// escaping with html_safe on, numbers as their text. Stable bytes for hashes and signatures.
std::string Canonical(const Value& v);

// Appends s as a JSON string literal (quotes included).
void AppendQuoted(std::string& out, std::string_view s, bool html_safe = true);

// As AppendQuoted with html_safe on, but with \b and \f in their short forms instead of \u0008
// and \u000c: the bytes of hashes and signatures that were first made that way.
void AppendQuotedShortEscapes(std::string& out, std::string_view s);

// Streams one document into a string. The caller keeps the calls well nested (Key only inside an
// object, one value after each Key, one top-level value); Finish refuses a document that was not.
// Not safe for concurrent use.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  // "12.50" stays "12.50"; text that is not a JSON number is written as null and Finish fails.
  Writer& NumberText(std::string_view text);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Raw(const Value& v);

  void Reserve(size_t bytes) { out_.reserve(bytes); }

  // The document so far, without the trailing newline.
  const std::string& str() const noexcept { return out_; }
  // Moves out what has been written so far and goes on with the same document in an empty
  // buffer, so that a document too large to hold twice can be handed on in pieces; Finish then
  // gives the rest.
  std::string Drain() { return std::exchange(out_, std::string()); }
  // The whole document, or the first misuse ("json: writer misuse: Key outside an object").
  Result<std::string> Finish() &&;

 private:
  struct Level {
    bool object;
    bool first;  // nothing written in it yet
  };
  void BeforeValue();
  void NewLine();
  void Misuse(std::string_view what);

  WriteOptions options_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  bool wrote_top_ = false;
  std::string misuse_;
};

}  // namespace base::json
