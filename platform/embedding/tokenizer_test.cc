/*
 * Checks the tokenizer end to end against small vocabularies written to a temporary folder: which
 * ids a text becomes, how a batch is framed, padded and cut, and which inputs or vocabulary files
 * are refused. An id is a token's line number counted from 0, so most expectations follow from the
 * order in which the fixture writes its lines. Inserting a line in the standard vocabulary shifts
 * the ids after it and breaks the literal ones.
 */
#include "platform/embedding/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/unicode/unicode.h"

namespace platform::embedding {
namespace {

class TokenizerTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run at the same time out of each other's folder.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tokenizer-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // loader opens it. Binary mode leaves the CR and LF bytes of a case as written.
  void WriteVocab(const std::string& content) {
    std::ofstream(dir_ / "vocab.txt", std::ios::binary) << content;
  }

  // ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then the instruction's characters, then the rest.
  Tokenizer Standard() {
    std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
    std::u32string seen;
    std::string_view rest = kQueryInstruction;
    // Each character gets its own line, repeats included, so the ids run on without gaps: 19
    // characters take 4 to 22 and the next token, 水, gets 23.
    while (!rest.empty()) {
      auto r = base::unicode::DecodeRune(rest);
      vocab += std::string(rest.substr(0, r.length)) + "\n";
      rest.remove_prefix(r.length);
    }
    for (const char* t :
         {"水", "泥", "hello", ",", "un", "##aff", "##able", "a", "##a", "ＡＢＣ", "x", "ABC"})
      vocab += std::string(t) + "\n";
    WriteVocab(vocab);
    auto t = LoadTokenizer(dir_.string());
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
    return *std::move(t);
  }

  // Works only for a token that the tokenizer yields whole from its own text. The -1 after a
  // failed expectation matches no line number, so later comparisons fail too.
  std::int64_t Id(const Tokenizer& t, const std::string& token) {
    auto ids = t.TokenIDs(token);
    EXPECT_EQ(ids.size(), 1u) << token;
    return ids.empty() ? -1 : ids[0];
  }

  std::filesystem::path dir_;
};

TEST_F(TokenizerTest, QueryCarriesTheInstruction) {
  Tokenizer t = Standard();
  auto b = t.Encode(kModeQuery, {"水泥"});
  ASSERT_TRUE(b.has_value());
  // 23 is [CLS], the 19 characters of the instruction, the 2 of the text and [SEP].
  ASSERT_EQ(b->Sequence, 23);
  EXPECT_EQ(b->InputIDs.front(), 2);
  EXPECT_EQ(b->InputIDs[1], 4);    // the instruction's first character
  EXPECT_EQ(b->InputIDs[19], 22);  // its full-width colon
  EXPECT_EQ(b->InputIDs[20], Id(t, "水"));
  EXPECT_EQ(b->InputIDs[21], Id(t, "泥"));
  EXPECT_EQ(b->InputIDs.back(), 3);
  EXPECT_EQ(b->AttentionMask, std::vector<std::int64_t>(23, 1));
  EXPECT_EQ(b->TokenTypeIDs, std::vector<std::int64_t>(23, 0));
}

TEST_F(TokenizerTest, BasicTokensAndWordPiece) {
  Tokenizer t = Standard();
  const std::int64_t unk = 1;
  // un, ##aff and ##able stand on consecutive lines, as do a and ##a.
  const std::int64_t un = Id(t, "un"), a = Id(t, "a");
  // The expected split of 100 letters: the first is the word start a, the other 99 are the
  // continuation ##a, whose id is one higher.
  std::vector<std::int64_t> hundred(100, a + 1);
  hundred[0] = a;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::int64_t> ids;
  };
  // A word is matched piece by piece, and one unmatched rest turns the whole word into a single
  // [UNK]: abc fails after a, unaffablex after ##able. With its invalid byte gone, the last x
  // joins the first as xx, and there is no ##x to continue with.
  const std::vector<Case> kCases = {
      {"comma splits off", "hello,", {Id(t, "hello"), Id(t, ",")}},
      {"no lower-casing", "ABC abc", {Id(t, "ABC"), unk}},
      {"full-width letters stay one token", "ＡＢＣ", {Id(t, "ＡＢＣ")}},
      {"ideographs spaced apart", "x水泥x", {Id(t, "x"), Id(t, "水"), Id(t, "泥"), Id(t, "x")}},
      {"continuations", "unaffable", {un, un + 1, un + 2}},
      {"unmatched tail drops the pieces", "unaffablex", {unk}},
      {"controls dropped, tabs are spaces", std::string("x\x01\tx\x7f"), {Id(t, "x"), Id(t, "x")}},
      {"invalid byte dropped", "x\xffx", {unk}},
      {"100 characters split", std::string(100, 'a'), hundred},
      {"101 characters unknown", std::string(101, 'a'), {unk}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.TokenIDs(c.text), c.ids);
  }
}

TEST_F(TokenizerTest, RowsArePaddedAndCut) {
  Tokenizer t = Standard();
  // The longest row, [CLS] x x x [SEP], sets the width to 5; the others are filled with id 0 and
  // mask 0. A text of only spaces and controls is accepted and leaves just [CLS] and [SEP].
  auto b = t.Encode(kModePassage, {"x", "x x x", " \t\x01"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Rows, 3);
  ASSERT_EQ(b->Sequence, 5);
  std::int64_t x = Id(t, "x");
  // Rows lie one after another in a flat vector, so row r starts at r * Sequence: 0, 5 and 10
  // here.
  EXPECT_EQ(b->InputIDs, (std::vector<std::int64_t>{2, x, 3, 0, 0, 2, x, x, x, 3, 2, 3, 0, 0, 0}));
  EXPECT_EQ(b->AttentionMask,
            (std::vector<std::int64_t>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));

  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "x ";
  auto cut = t.Encode(kModePassage, {long_text});
  ASSERT_TRUE(cut.has_value());
  // 600 tokens are cut to 510, which leaves room for [CLS] and [SEP] within 512. The end mark
  // survives the cut at index 511.
  ASSERT_EQ(cut->Sequence, 512);
  EXPECT_EQ(cut->InputIDs[510], x);
  EXPECT_EQ(cut->InputIDs[511], 3);
}

TEST_F(TokenizerTest, EncodeRefusesBadInput) {
  Tokenizer t = Standard();
  std::string longest;
  // Each of these characters takes three bytes in UTF-8, so the 12000 bytes show that the limit of
  // 4000 counts characters.
  for (int i = 0; i < 4000; ++i) longest += "水";
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> texts;
    std::string error;  // "" for success
  };
  // The cases sit on both sides of each limit: 64 and 65 texts, 4000 and 4001 characters. The
  // instruction does not count towards the length, and one empty text refuses the whole batch.
  const std::vector<Case> kCases = {
      {"no text", "query", {}, "invalid embedding input: text count"},
      {"65 texts", "query", std::vector<std::string>(65, "x"),
       "invalid embedding input: text count"},
      {"64 texts", "query", std::vector<std::string>(64, "x"), ""},
      {"count before mode", "Query", {}, "invalid embedding input: text count"},
      {"mode", "Query", {"x"}, "invalid embedding input: mode"},
      {"empty text", "passage", {"x", ""}, "invalid embedding input: text length"},
      {"4000 characters and the instruction", "query", {longest}, ""},
      {"4001 characters", "passage", {longest + "x"}, "invalid embedding input: text length"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = t.Encode(c.mode, c.texts);
    if (c.error.empty()) {
      EXPECT_TRUE(b.has_value());
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().Message(), c.error);
      EXPECT_TRUE(base::Is(b.error(), ErrInvalidInput));
    }
  }
}

TEST_F(TokenizerTest, LoadReadsTheVocabularyFormat) {
  struct Case {
    const char* name;
    std::string vocab;
    std::string error;
  };
  // The complete case mixes line ends and has no newline after its last line. When both [UNK] and
  // [PAD] are missing, the unknown token is the one reported.
  const std::vector<Case> kCases = {
      {"complete", "[PAD]\r\n[UNK]\n[CLS]\n[SEP]", ""},
      {"no pad", "[UNK]\n[CLS]\n[SEP]\n", "embedding helper unavailable: missing pad token"},
      {"no unk before no pad", "[CLS]\n[SEP]\n",
       "embedding helper unavailable: missing unknown token"},
      {"no cls", "[UNK]\n[SEP]\n[PAD]\n", "embedding helper unavailable: missing cls token"},
      {"no sep", "[UNK]\n[CLS]\n[PAD]\n", "embedding helper unavailable: missing sep token"},
      {"spaces belong to the token", "[PAD] \n[UNK]\n[CLS]\n[SEP]\n",
       "embedding helper unavailable: missing pad token"},
      {"line too long", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n" + std::string(64 * 1024 + 1, 'a') + "\n",
       "embedding helper unavailable: read vocab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteVocab(c.vocab);
    auto t = LoadTokenizer(dir_.string());
    if (c.error.empty()) {
      EXPECT_TRUE(t.has_value());
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), c.error);
      EXPECT_TRUE(base::Is(t.error(), ErrHelperUnavailable));
    }
  }
  auto missing = LoadTokenizer((dir_ / "nowhere").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "embedding helper unavailable: open vocab");
}

TEST_F(TokenizerTest, LaterLinesAndEmptyLinesTakeIds) {
  // [UNK] stands on lines 1 and 4; the empty line 2 is a token too; CR LF and stray CRs go.
  WriteVocab("[PAD]\n[UNK]\n\n[CLS]\r\r\n[UNK]\n[SEP]\nx\n");
  auto t = LoadTokenizer(dir_.string());
  ASSERT_TRUE(t.has_value());
  auto b = t->Encode(kModePassage, {"x y"});
  ASSERT_TRUE(b.has_value());
  // The lines give [CLS] 3, [SEP] 5 and x 6. The unlisted y becomes 4, not 1, because the later
  // [UNK] line replaces the earlier one.
  EXPECT_EQ(b->InputIDs, (std::vector<std::int64_t>{3, 6, 4, 5}));
}

}  // namespace
}  // namespace platform::embedding
