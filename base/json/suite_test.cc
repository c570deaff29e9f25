// Runs the public JSONTestSuite in place: every file of test_parsing and test_transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "tests/suites/shared_testdata.h"

namespace base::json {
namespace {

namespace fs = std::filesystem;

// Built during static initialization, before main, and only read afterwards, so all the tests
// share it.
const fs::path kSuite = vtest::SharedTestdata("json-test-suite");

// SetUp runs before each test body, and a skip there keeps the body from running. Without it Files
// would throw from directory_iterator on a machine that lacks the test data.
class Suite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = vtest::MissingSharedTestdata(kSuite, "JSONTestSuite")) {
      GTEST_SKIP() << *missing;
    }
  }
};

// Binary mode hands the parser the bytes as they lie on disk, with no line-ending translation and
// with broken UTF-8 kept, which files such as i_string_invalid_utf-8.json depend on. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists the entries directly inside dir whose names start with prefix, without descending into
// subdirectories. An empty prefix matches every name, which the round-trip test uses to take the
// whole directory.
std::vector<fs::path> Files(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  // directory_iterator promises no order; sorting keeps failures in the same sequence from one
  // machine to the next.
  std::sort(out.begin(), out.end());
  return out;
}

// The suite lists documents with repeated keys as valid; this reader refuses them by design.
const std::set<std::string> kAcceptedButRefusedHere = {
    "y_object_duplicated_key.json",
    "y_object_duplicated_key_and_value.json",
};

// Valid documents go through Parse, Write and Parse again, and both trees must be equal. The files
// in kAcceptedButRefusedHere skip that trip after a check that they fail for the expected reason.
TEST_F(Suite, AcceptsValidDocuments) {
  const auto files = Files(kSuite / "test_parsing", "y_");
  // Guards against an empty pass: if the prefix stopped matching, the loop below would run zero
  // times and report success.
  ASSERT_GT(files.size(), 90u);
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    auto v = Parse(ReadAll(f));
    if (kAcceptedButRefusedHere.contains(name)) {
      // Stops the test if the document was accepted, because the next line reads v.error(), which
      // is there only after a refusal.
      ASSERT_FALSE(v);
      // The kind matters: a refusal for some other reason, such as a syntax error, would otherwise
      // pass for the deliberate one.
      EXPECT_EQ(As<ParseError>(v.error())->kind, ParseErrorKind::kDuplicateKey);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    // What we accept, we write back in a form we accept again unchanged.
    auto again = Parse(Write(*v));
    ASSERT_TRUE(again) << again.error().Message();
    // Equality compares number texts and member order, so a writer that turned 1.0 into 1 or
    // reordered keys would fail.
    EXPECT_TRUE(*again == *v);
  }
}

TEST_F(Suite, RefusesInvalidDocuments) {
  const auto files = Files(kSuite / "test_parsing", "n_");
  ASSERT_GT(files.size(), 180u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    // EXPECT rather than ASSERT lets the loop go on, so one run names every document that was
    // wrongly accepted.
    EXPECT_FALSE(Parse(ReadAll(f)));
  }
}

// Our decision for each implementation-defined file: true = accepted.
const std::map<std::string, bool> kImplementationDefined = {
    // Numbers are kept as text, so any magnitude is accepted.
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    // Strings must be valid Unicode: no lone surrogates, no invalid UTF-8.
    {"i_object_key_lone_2nd_surrogate.json", false},
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_second_surrogate.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    // Deeper than 64.
    {"i_structure_500_nested_arrays.json", false},
    // A byte order mark is not JSON white space.
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

TEST_F(Suite, ImplementationDefinedDecisionsAreRecorded) {
  const auto files = Files(kSuite / "test_parsing", "i_");
  // Together with the lookup below this checks both directions: a file without a decision fails
  // the lookup, and a decision whose file is gone makes the counts differ.
  EXPECT_EQ(files.size(), kImplementationDefined.size());
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    auto decision = kImplementationDefined.find(name);
    // Has to stop the test, since decision is dereferenced further down and end() must not be.
    ASSERT_NE(decision, kImplementationDefined.end()) << "new file: record a decision";
    auto v = Parse(ReadAll(f));
    EXPECT_EQ(v.has_value(), decision->second) << (v ? "" : v.error().Message());
  }
}

// What each round-trip file becomes after Parse and Write ("" = refused).
const std::map<std::string, std::string> kTransform = {
    {"number_-9223372036854775808.json", "[-9223372036854775808]"},
    {"number_-9223372036854775809.json", "[-9223372036854775809]"},
    {"number_1.0.json", "[1.0]"},
    {"number_1.000000000000000005.json", "[1.000000000000000005]"},
    {"number_1000000000000000.json", "[1000000000000000]"},
    {"number_10000000000000000999.json", "[10000000000000000999]"},
    {"number_1e-999.json", "[1E-999]"},
    {"number_1e6.json", "[1E6]"},
    {"number_9223372036854775807.json", "[9223372036854775807]"},
    {"number_9223372036854775808.json", "[9223372036854775808]"},
    {"object_key_nfc_nfd.json", "{\"\xc3\xa9\":\"NFC\",\"e\xcc\x81\":\"NFD\"}"},
    {"object_key_nfd_nfc.json", "{\"e\xcc\x81\":\"NFD\",\"\xc3\xa9\":\"NFC\"}"},
    {"object_same_key_different_values.json", ""},
    {"object_same_key_same_value.json", ""},
    {"object_same_key_unclear_values.json", ""},
    {"string_1_escaped_invalid_codepoint.json", ""},
    {"string_1_invalid_codepoint.json", ""},
    {"string_2_escaped_invalid_codepoints.json", ""},
    {"string_2_invalid_codepoints.json", ""},
    {"string_3_escaped_invalid_codepoints.json", ""},
    {"string_3_invalid_codepoints.json", ""},
    {"string_with_escaped_NULL.json", "[\"A\\u0000B\"]"},
};

// A parser that shortened 1.000000000000000005 would still yield two equal trees in
// AcceptsValidDocuments; comparing the written text with a fixed string catches that here.
TEST_F(Suite, TransformFilesRoundTrip) {
  const auto files = Files(kSuite / "test_transform", "");
  EXPECT_EQ(files.size(), kTransform.size());
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    auto expected = kTransform.find(name);
    ASSERT_NE(expected, kTransform.end()) << "new file: record a decision";
    auto v = Parse(ReadAll(f));
    // A refusal becomes the empty string, which no accepted entry of kTransform uses, so the two
    // outcomes cannot be mixed up.
    EXPECT_EQ(v ? Write(*v) : std::string(), expected->second);
  }
}

}  // namespace
}  // namespace base::json
