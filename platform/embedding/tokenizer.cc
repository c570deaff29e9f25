/*
 * Turns texts into the padded rows of token ids that a model takes. LoadTokenizer comes first: it
 * numbers the vocabulary lines and looks up the four special ids. Encode then checks the request,
 * splits each text with BasicTokens, lets WordPiece append each token's ids to the row, and lays
 * the rows out in one rectangular Batch. Text is handled as code points up to the vocabulary
 * lookup, which uses UTF-8 keys.
 */
#include "platform/embedding/tokenizer.h"

#include <cstdio>
#include <memory>

#include "base/unicode/unicode.h"

namespace platform::embedding {
namespace {

constexpr std::size_t kMaxVocabLine = 64 * 1024;
constexpr std::size_t kMaxWordPieceCharacters = 100;

// Invalid bytes become the replacement character, which IsDropped later removes, so a bad byte
// between a and b leaves the one token ab.
std::u32string Decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::unicode::Rune r = base::unicode::DecodeRune(text);
    out.push_back(r.valid ? r.code_point : base::unicode::kReplacementChar);
    text.remove_prefix(r.length);
  }
  return out;
}

std::string ToUtf8(std::u32string_view runes) {
  std::string out;
  for (char32_t c : runes) base::unicode::AppendRune(out, c);
  return out;
}

bool IsDropped(char32_t c) {
  if (c == 0 || c == base::unicode::kReplacementChar) return true;
  // Tab, line feed and carriage return must survive so that they can separate words; if dropped, a
  // and b on two lines would become ab. The other control characters do vanish without a split.
  if (c == 0x09 || c == 0x0A || c == 0x0D) return false;
  return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

bool IsCjk(char32_t c) {
  // Han ideographs only; kana and Hangul lie outside these ranges and stay joined in runs like
  // Latin letters.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool IsPunctuation(char32_t c) {
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
      (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  return base::unicode::IsPunct(c);
}

// Basic tokens: cleaned, CJK ideographs spaced apart, split at white space, then at punctuation.
std::vector<std::u32string> BasicTokens(std::string_view text) {
  std::u32string spaced;
  for (char32_t c : Decode(text)) {
    if (IsDropped(c)) continue;
    if (base::unicode::IsSpace(c)) {
      spaced.push_back(U' ');
    } else if (IsCjk(c)) {
      // For 水泥ab this leaves two spaces between the ideographs, which is harmless, since end_run
      // ignores an empty run.
      spaced += U' ';
      spaced += c;
      spaced += U' ';
    } else {
      spaced.push_back(c);
    }
  }
  std::vector<std::u32string> tokens;
  std::u32string run;
  auto end_run = [&] {
    if (!run.empty()) tokens.push_back(std::move(run));
    run.clear();
  };
  for (char32_t c : spaced) {
    if (c == U' ') {
      end_run();
    } else if (IsPunctuation(c)) {
      end_run();
      tokens.push_back(std::u32string(1, c));
    } else {
      run.push_back(c);
    }
  }
  end_run();
  return tokens;
}

}  // namespace

// Greedy longest match from the left: with ab and ##c in the vocabulary, abc tries abc, then ab,
// then ##c for the rest.
void Tokenizer::WordPiece(const std::u32string& token, std::vector<std::int64_t>& ids) const {
  if (token.size() > kMaxWordPieceCharacters) {
    ids.push_back(unk_);
    return;
  }
  // ids may already hold earlier tokens of the row; this mark lets a failure take back only this
  // token's pieces.
  const std::size_t first = ids.size();
  std::size_t start = 0;
  while (start < token.size()) {
    bool found = false;
    for (std::size_t end = token.size(); end > start; --end) {
      std::string piece = start > 0 ? "##" : "";
      piece += ToUtf8(std::u32string_view(token).substr(start, end - start));
      auto it = vocab_.find(piece);
      if (it != vocab_.end()) {
        ids.push_back(it->second);
        start = end;
        found = true;
        break;
      }
    }
    if (!found) {
      // One unmatched rest makes the whole token unknown: with ab but neither ##x nor abx in the
      // vocabulary, abx gives a single [UNK].
      ids.resize(first);
      ids.push_back(unk_);
      return;
    }
  }
}

std::vector<std::int64_t> Tokenizer::TokenIDs(std::string_view text) const {
  std::vector<std::int64_t> ids;
  for (const auto& token : BasicTokens(text)) WordPiece(token, ids);
  return ids;
}

base::Result<Batch> Tokenizer::Encode(Mode mode, const std::vector<std::string>& texts) const {
  if (texts.empty() || texts.size() > std::size_t(kMaxTexts)) {
    return std::unexpected(WithDetail(ErrInvalidInput, "text count"));
  }
  if (mode != kModeQuery && mode != kModePassage) {
    return std::unexpected(WithDetail(ErrInvalidInput, "mode"));
  }
  for (const auto& text : texts) {
    std::size_t n = base::unicode::RuneCount(text);
    if (n == 0 || n > std::size_t(kMaxTextCharacters)) {
      return std::unexpected(WithDetail(ErrInvalidInput, "text length"));
    }
  }
  std::vector<std::vector<std::int64_t>> rows;
  rows.reserve(texts.size());
  std::size_t sequence = 0;
  for (const auto& text : texts) {
    std::vector<std::int64_t> row{cls_};
    std::string input = mode == kModeQuery ? std::string(kQueryInstruction) + text : text;
    for (const auto& token : BasicTokens(input)) WordPiece(token, row);
    row.push_back(sep_);
    // A cut row still ends with the separator the model was trained on.
    if (row.size() > std::size_t(kMaxSequence)) {
      // With 600 ids plus [CLS] and [SEP] the row has 602; the cut keeps [CLS] and the first 510
      // ids, and [SEP] overwrites the 511th.
      row.resize(kMaxSequence);
      row.back() = sep_;
    }
    sequence = std::max(sequence, row.size());
    rows.push_back(std::move(row));
  }
  Batch batch;
  batch.Rows = int(rows.size());
  batch.Sequence = int(sequence);
  // The width is the longest row of this batch, not kMaxSequence: rows of 4 and 3 ids give 8
  // cells, and the last keeps pad_ with mask 0.
  const std::size_t cells = rows.size() * sequence;
  batch.InputIDs.assign(cells, pad_);
  batch.AttentionMask.assign(cells, 0);
  batch.TokenTypeIDs.assign(cells, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t p = 0; p < rows[r].size(); ++p) {
      batch.InputIDs[r * sequence + p] = rows[r][p];
      batch.AttentionMask[r * sequence + p] = 1;
    }
  }
  return batch;
}

base::Result<Tokenizer> LoadTokenizer(const std::string& directory) {
  std::string path = directory + "/vocab.txt";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::unexpected(WithDetail(ErrHelperUnavailable, "open vocab"));
  Tokenizer t;
  std::string line;
  std::int64_t id = 0;
  bool pending = false;  // a line has begun and is not yet stored
  auto store = [&] {
    // Line ends are "\n" or "\r\n"; further trailing CR and LF go too, nothing else is trimmed.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Blank lines take an id too, which keeps later ids equal to the line number from zero; of
    // duplicate lines the last one wins.
    t.vocab_[line] = id++;
    line.clear();
    pending = false;
  };
  int c;
  while ((c = std::fgetc(file.get())) != EOF) {
    pending = true;
    if (c == '\n') {
      store();
      continue;
    }
    line.push_back(char(c));
    if (line.size() > kMaxVocabLine) {
      return std::unexpected(WithDetail(ErrHelperUnavailable, "read vocab"));
    }
  }
  // fgetc returns EOF for a read error too; without this check a cut-off vocabulary could pass as
  // complete.
  if (std::ferror(file.get()))
    return std::unexpected(WithDetail(ErrHelperUnavailable, "read vocab"));
  // Stores a last line that has no line feed; after a final line feed pending is false, so no
  // empty entry is added.
  if (pending) store();
  file.reset();
  struct Special {
    const char* token;
    std::int64_t* id;
    const char* missing;
  };
  const Special specials[] = {{"[UNK]", &t.unk_, "missing unknown token"},
                              {"[CLS]", &t.cls_, "missing cls token"},
                              {"[SEP]", &t.sep_, "missing sep token"},
                              {"[PAD]", &t.pad_, "missing pad token"}};
  for (const auto& s : specials) {
    auto it = t.vocab_.find(s.token);
    if (it == t.vocab_.end()) return std::unexpected(WithDetail(ErrHelperUnavailable, s.missing));
    *s.id = it->second;
  }
  return t;
}

}  // namespace platform::embedding
