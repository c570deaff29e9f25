// The tokenizer in front of the embedding model: a BERT-style basic tokenizer (cleaning, spaces
// around CJK ideographs, splits at white space and punctuation; no lower-casing, no accent
// stripping, no normalisation) and WordPiece over the model's vocab.txt, giving the padded token
// rows of one EMBED request. Loaded once; Encode only reads it and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors/errors.h"
#include "platform/embedding/errors.h"

namespace platform::embedding {

// "query" puts the retrieval instruction in front of the text; "passage" is a text to be found.
using Mode = std::string_view;
inline constexpr Mode kModeQuery = "query";
inline constexpr Mode kModePassage = "passage";

inline constexpr int kMaxTexts = 64;
inline constexpr int kMaxTextCharacters = 4000;
inline constexpr int kMaxSequence = 512;

// The instruction the model was trained to see in front of a question (in Simplified Chinese, as
// the model expects it).
inline constexpr std::string_view kQueryInstruction = "为这个句子生成表示以用于检索相关文章：";

// Rows × Sequence values each, row-major.
struct Batch {
  std::vector<std::int64_t> InputIDs;
  std::vector<std::int64_t> AttentionMask;
  std::vector<std::int64_t> TokenTypeIDs;
  int Rows = 0;
  int Sequence = 0;
};

class Tokenizer {
 public:
  // Fails with ErrInvalidInput: "…: text count", "…: mode", "…: text length" (in that order).
  base::Result<Batch> Encode(Mode mode, const std::vector<std::string>& texts) const;

  // The WordPiece ids of every basic token of text, without [CLS] and [SEP].
  std::vector<std::int64_t> TokenIDs(std::string_view text) const;

 private:
  friend base::Result<Tokenizer> LoadTokenizer(const std::string& directory);
  void WordPiece(const std::u32string& token, std::vector<std::int64_t>& ids) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::int64_t unk_ = 0, cls_ = 0, sep_ = 0, pad_ = 0;
};

// Reads directory/vocab.txt. Fails with ErrHelperUnavailable: "…: open vocab", "…: read vocab",
// "…: missing unknown token", "…: missing cls token", "…: missing sep token",
// "…: missing pad token".
base::Result<Tokenizer> LoadTokenizer(const std::string& directory);

}  // namespace platform::embedding
