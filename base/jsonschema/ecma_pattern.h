// Regular expressions written in ECMA-262 syntax (as JSON Schema's "pattern" and the schemas we
// receive write them), run by RE2. The source is translated so that RE2 gives ECMAScript's
// meaning on code points: "$" is the end of input only, "\s" is ECMAScript's white space
// (Unicode White_Space plus U+FEFF, without U+0085), "\d" and "\w" are ASCII, "." stops at line
// terminators, "\uXXXX" escapes (surrogate pairs included) name code points. Constructs RE2
// cannot run in linear time (look-around, back-references) are refused.
//
// An EcmaPattern is immutable and may be used from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::jsonschema {

inline const Error kUnsupportedPattern = Sentinel("unsupported regular expression");

// The RE2 syntax with the same meaning as the ECMA-262 source; kUnsupportedPattern when the
// source is malformed or uses something RE2 cannot do.
Result<std::string> TranslateEcmaPattern(std::string_view source);

class EcmaPattern {
 public:
  // Translates and compiles source; errors wrap kUnsupportedPattern.
  static Result<EcmaPattern> Compile(std::string_view source);

  // True when the pattern matches somewhere in text (unanchored, as JSON Schema asks).
  bool Search(std::string_view text) const noexcept;
  const std::string& source() const noexcept;

 private:
  struct Rep;
  explicit EcmaPattern(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace base::jsonschema
