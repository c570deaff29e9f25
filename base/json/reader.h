// The strict JSON reader: exactly one value with only JSON white space around it, UTF-8 checked,
// duplicate keys refused (unless asked to keep them), depth and size capped. Every error says what
// went wrong and where (a byte offset, or a JSON pointer for errors about a member); ParseError
// gives the same as data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace base::json {

inline constexpr int kMaxDepthLimit = 1000;

struct ReadOptions {
  // Documents larger than this are refused before any byte is read (default 1 MiB).
  size_t max_bytes = 1 << 20;
  // Arrays and objects nested deeper than this are refused. The reader recurses once per level,
  // so values above kMaxDepthLimit are lowered to it to keep the stack bounded.
  int max_depth = 64;
  // Refuse null anywhere in the document.
  bool refuse_nulls = false;
  // Record each value's byte range in the input (Value::span), e.g. to hash exact bytes.
  bool record_spans = false;
  // Strings without escapes are views into the input instead of copies, so the input must
  // outlive the parsed value and everything taken from it by reference. For a caller that reads
  // a large text once while the input is still at hand (a 16 MiB base64 member).
  bool borrow_text = false;
  // Keep every member of an object, a repeated key too, in document order, instead of refusing
  // the repeat. For a body whose record decoder lets the last of a repeated member count and
  // whose embedded documents are kept as text for their own reader to judge.
  bool keep_repeated_keys = false;
};

enum class ParseErrorKind {
  kSyntax,        // invalid character, bad escape, bad number, unexpected end
  kInvalidUtf8,   // malformed UTF-8 or lone surrogate escape in a string
  kTooLarge,      // document larger than max_bytes
  kTooDeep,       // nesting deeper than max_depth
  kDuplicateKey,  // an object with the same key twice (after unescaping)
  kNull,          // null where refuse_nulls was asked
};

// The detail of every reader error: base::As<ParseError>(err).
struct ParseError {
  ParseErrorKind kind = ParseErrorKind::kSyntax;
  size_t offset = 0;    // byte offset in the input where the problem was found
  std::string pointer;  // for kDuplicateKey (the object) and kNull (the null)
};

Result<Value> Parse(std::string_view text, const ReadOptions& options = {});
// As above, for a text that the tree keeps: its strings without escapes, its keys and its numbers
// point into that text instead of into copies (borrow_text without the caller's lifetime rule).
// For a large document read once, whose copies would double the memory its tree touches.
Result<Value> ParseAndKeep(std::string&& text, const ReadOptions& options = {});

}  // namespace base::json
