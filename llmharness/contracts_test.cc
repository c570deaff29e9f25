/*
 * Exercises normalising, finalising, hashing and sealing, along with the locale rules that intents
 * use. The intent and snapshot tables change one thing per row in a record that is valid as built,
 * so a refusal can be traced to that change. Candidate, kContext and kDefinition fit together and
 * supply the valid intent; Source and the base snapshot supply the valid retrieval data. Each row
 * works on its own record, so rows do not depend on each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "llmharness/internal.h"
#include "llmharness/llmharness.h"

namespace llmharness {
namespace {

// ASSERT macros need a function returning void, so a parse failure is recorded with EXPECT and the
// caller goes on with a null value.
base::json::Value ParseContract(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::json::Value();
}

// A success gives an empty error, so a call that should have failed makes the expectation fail
// instead of reading an error that is not there.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

const std::string kHash = "sha256:" + std::string(64, 'a');

TEST(Conversation, NormalisesEveryMessageOrFailsWhole) {
  struct Case {
    std::string name;
    std::vector<Message> in;
    bool ok;
    std::vector<NormalizedMessage> out;
  };
  // The system row begins with a good message, to show that nothing of a partly valid conversation
  // is returned. The white space row starts with U+3000, which is trimmed like a space. In the CR
  // row the last line end is trimmed away.
  const Case kCases[] = {
      {"role in lower case with spaces", {{" user ", "hi"}}, true, {{"USER", "hi"}}},
      {"assistant", {{"Assistant", "ok"}}, true, {{"ASSISTANT", "ok"}}},
      {"system role", {{"user", "a"}, {"system", "b"}}, false, {}},
      {"content only white space", {{"user", "\xe3\x80\x80\t "}}, false, {}},
      {"bell", {{"user", "a\x07"}}, false, {}},
      {"delete", {{"user", "a\x7f"}}, false, {}},
      {"inner tab and line feed", {{"user", "a\tb\nc"}}, true, {{"USER", "a\tb\nc"}}},
      {"CR LF and lone CR", {{"user", "a\r\nb\rc\r\n"}}, true, {{"USER", "a\nb\nc"}}},
      {"no messages", {}, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto n = NormalizeConversation(c.in);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(ErrorOf(n), ErrInvalidConversation));
      continue;
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(n->contract_version, "conversation-v1");
    EXPECT_EQ(n->messages, c.out);
  }
}

TEST(Conversation, HashesOnlyNormalisedConversations) {
  auto a = NormalizeConversation({{"user", "  hello "}, {"assistant", "x"}});
  // The bytes C2 A0 are U+00A0, a no-break space, which is trimmed like the plain ones in the
  // first conversation; both come out as hello and x.
  auto b = NormalizeConversation({{"USER", "hello\n"}, {"ASSISTANT", "\xc2\xa0x"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ConversationHash(*a).value(), ConversationHash(*b).value());
  NormalizedConversation lower = *a;
  lower.messages[0].role = "user";
  EXPECT_TRUE(base::Is(ErrorOf(ConversationHash(lower)), ErrInvalidConversation));
}

TEST(Locale, CanonicalisesWithICU) {
  struct Case {
    std::string in;
    std::string out;  // "error" for a refused tag
  };
  // Empty or blank text gives an empty answer, not an error. Case, underscores and old aliases are
  // mended, but nothing is filled in, and a tag that is well formed is still refused if a subtag
  // is unknown, as in qq-TW.
  const Case kCases[] = {
      {"zh-Hant-TW", "zh-Hant-TW"},
      {"zh_hant_tw", "zh-Hant-TW"},
      {" ZH-HANT-tw ", "zh-Hant-TW"},
      {"", ""},
      {"  ", ""},
      {"en-419", "en-419"},
      {"iw-IL", "he-IL"},       // deprecated language
      {"en-BU", "en-MM"},       // deprecated region
      {"i-klingon", "tlh"},     // legacy tag
      {"zh-yue-HK", "yue-HK"},  // extlang form
      {"zh-TW", "zh-TW"},       // no script added
      {"und-TW", "und-TW"},
      {"en-u-ca-gregory", "en-u-ca-gregory"},
      {"cmn-Hans", "error"},  // ICU knows cmn only through its macro-language
      {"qq-TW", "error"},
      {"en-Abcd", "error"},
      {"en-AA", "error"},
      {"de-1996", "error"},  // ICU knows no variants
      {"en--US", "error"},
      {"en-US-", "error"},
      {"1234", "error"},
      {"en US", "error"},
  };
  // The second round gets the answers the first one kept, refusals included.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.in + " round " + std::to_string(round));
      auto got = canonicalLocale(c.in);
      if (c.out == "error") {
        EXPECT_TRUE(base::Is(ErrorOf(got), ErrInvalidContract)) << got.value_or("");
      } else {
        EXPECT_EQ(got.value_or("error"), c.out);
      }
    }
  }
}

// Untidy but acceptable: outer white space in the task type and need, a blank locale, absent terms
// and null constraints. The checks of the finished intent thus show the normalising at work.
QueryIntentCandidate Candidate() {
  return {.contract_version = "query-intent-v1",
          .task_type = " LINE_INQUIRY_ANSWER ",
          .locale = "",
          .conversation_hash = kHash,
          .need = " price of pipe\n",
          .explicit_terms = std::nullopt,
          .constraints = base::json::Value()};
}
// Built from kHash, which must stand above it, since these globals are initialised in order of
// definition. The locale spelling differs from the canonical zh-Hant-TW that the intent must end
// up with.
const QueryIntentContext kContext{"LINE_INQUIRY_ANSWER", "zh_hant_tw", kHash};
const TaskDefinition kDefinition{.task_type = "LINE_INQUIRY_ANSWER"};

TEST(QueryIntent, FinalisesTheCandidate) {
  auto intent = FinalizeQueryIntent(Candidate(), kContext, kDefinition);
  ASSERT_TRUE(intent) << intent.error().Message();
  EXPECT_EQ(intent->task_type, "LINE_INQUIRY_ANSWER");
  EXPECT_EQ(intent->locale, "zh-Hant-TW");
  EXPECT_EQ(intent->need, "price of pipe");
  // Compares the whole text, so it fixes the member names and their order too, on which the hash
  // of an intent depends.
  EXPECT_EQ(canonicalJSON(intentValue(*intent)).value(),
            R"({"contractVersion":"query-intent-v1","taskType":"LINE_INQUIRY_ANSWER",)"
            R"("locale":"zh-Hant-TW","conversationHash":")" +
                kHash + R"(","need":"price of pipe","explicitTerms":[],"constraints":{}})");
  EXPECT_TRUE(QueryIntentHash(*intent));

  struct Case {
    std::string name;
    std::function<void(QueryIntentCandidate&)> change;
    std::string want;  // explicit terms as canonical JSON, or an error name
  };
  // In the row for another conversation, offset 8 is the second hex digit, as sha256: fills
  // offsets 0 to 6, so the hash stays well formed and only the comparison with the context can
  // refuse it. In the first row the two spellings of b become one.
  const Case kCases[] = {
      {"terms normalised, unique, sorted",
       [](auto& c) {
         c.explicit_terms = std::vector<std::string>{" b ", "a", "b"};
       },
       R"(["a","b"])"},
      {"empty term",
       [](auto& c) {
         c.explicit_terms = std::vector<std::string>{"a", " \r\n"};
       },
       "contract"},
      {"lower-case locale of the same tag", [](auto& c) { c.locale = "zh-hant-tw"; }, "[]"},
      {"another language", [](auto& c) { c.locale = "en-US"; }, "contract"},
      {"a locale that does not parse", [](auto& c) { c.locale = "zh--TW"; }, "contract"},
      {"another conversation", [](auto& c) { c.conversation_hash[8] = 'b'; }, "contract"},
      {"another task", [](auto& c) { c.task_type = "OTHER"; }, "contract"},
      {"another version", [](auto& c) { c.contract_version = "query-intent-v2"; }, "contract"},
      {"blank need", [](auto& c) { c.need = " \xe3\x80\x80"; }, "contract"},
      {"need with a bell", [](auto& c) { c.need = "a\x07"; }, "contract"},
      {"need with a CR, which normalising would hide", [](auto& c) { c.need = "a\r\nb"; },
       "contract"},
      {"constraint key blank", [](auto& c) { c.constraints = ParseContract(R"({" ":1})"); },
       "contract"},
      {"constraint text with a control",
       [](auto& c) { c.constraints = ParseContract(R"({"a":["\u0001"]})"); }, "contract"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueryIntentCandidate candidate = Candidate();
    c.change(candidate);
    auto got = FinalizeQueryIntent(candidate, kContext, kDefinition);
    if (c.want == "contract") {
      EXPECT_TRUE(base::Is(ErrorOf(got), ErrInvalidContract));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    const base::json::Value v = intentValue(*got);
    ASSERT_NE(v.Find("explicitTerms"), nullptr);
    EXPECT_EQ(canonicalJSON(*v.Find("explicitTerms")).value(), c.want);
  }
}

TEST(QueryIntent, ChecksTheTaskSchemaAndValidator) {
  TaskDefinition def = kDefinition;
  // Asks for terms to be present and, through a local reference, to number at least one. The uuid
  // format on the conversation hash does not fit kHash, so a candidate with terms passes only
  // because formats are not asserted.
  def.intent_schema = ParseContract(
      R"({"type":"object","required":["explicitTerms"],)"
      R"("properties":{"conversationHash":{"format":"uuid"},)"
      R"("explicitTerms":{"$ref":"#/$defs/terms"}},"$defs":{"terms":{"minItems":1}}})");
  QueryIntentCandidate candidate = Candidate();
  EXPECT_TRUE(
      base::Is(ErrorOf(FinalizeQueryIntent(candidate, kContext, def)), ErrInvalidProviderOutput))
      << "empty terms are left out of the candidate's JSON";
  EXPECT_TRUE(FinalizeQueryIntent(candidate, kContext, kDefinition)) << "no schema";
  candidate.explicit_terms = std::vector<std::string>{"pipe"};
  EXPECT_TRUE(FinalizeQueryIntent(candidate, kContext, def)) << "format is not asserted";
  def.intent_schema = ParseContract(R"({"type":"no such type"})");
  EXPECT_TRUE(base::Is(ErrorOf(FinalizeQueryIntent(candidate, kContext, def)), ErrInvalidContract));

  // Each schema keeps its own compiled form, however the checks alternate.
  TaskDefinition one = kDefinition;
  // The candidate holds one term, which meets minItems 1 and misses minItems 2. Taking turns over
  // two rounds would show a compiled schema being returned for the wrong document; the schema that
  // does not compile takes part, to check that its refusal repeats as well.
  one.intent_schema = ParseContract(R"({"properties":{"explicitTerms":{"minItems":1}}})");
  TaskDefinition two = kDefinition;
  two.intent_schema = ParseContract(R"({"properties":{"explicitTerms":{"minItems":2}}})");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(FinalizeQueryIntent(candidate, kContext, one)) << round;
    EXPECT_TRUE(
        base::Is(ErrorOf(FinalizeQueryIntent(candidate, kContext, two)), ErrInvalidProviderOutput))
        << round;
    EXPECT_TRUE(
        base::Is(ErrorOf(FinalizeQueryIntent(candidate, kContext, def)), ErrInvalidContract))
        << round;
  }

  const base::Error refused = base::Sentinel("refused by the task");
  TaskDefinition validated = kDefinition;
  // The raw need has outer white space, so equality here shows that the validator sees the
  // normalised intent. Its own error must come back, not ErrInvalidContract.
  validated.validate_intent = [&](const QueryIntent& i) {
    return i.need == "price of pipe" ? refused : base::Error();
  };
  EXPECT_TRUE(base::Is(ErrorOf(FinalizeQueryIntent(Candidate(), kContext, validated)), refused));
}

TEST(QueryIntent, HashesOnlyFinalisedIntents) {
  QueryIntentCandidate candidate = Candidate();
  // Member order in the constraints must not affect the hash, while a changed number must: qty
  // goes from 1 to 1.5.
  candidate.constraints = ParseContract(R"({"qty":1,"unit":"m"})");
  auto one = FinalizeQueryIntent(candidate, kContext, kDefinition);
  candidate.constraints = ParseContract(R"({"unit":"m","qty":1})");
  auto reordered = FinalizeQueryIntent(candidate, kContext, kDefinition);
  candidate.constraints = ParseContract(R"({"unit":"m","qty":1.5})");
  auto changed = FinalizeQueryIntent(candidate, kContext, kDefinition);
  ASSERT_TRUE(one && reordered && changed);
  EXPECT_EQ(QueryIntentHash(*one).value(), QueryIntentHash(*reordered).value());
  EXPECT_NE(QueryIntentHash(*one).value(), QueryIntentHash(*changed).value());

  struct Case {
    std::string name;
    std::function<void(QueryIntent&)> change;
  };
  // Finalising would mend a wrong order, a duplicate or an outer space; hashing refuses them, so
  // an intent changed after finalising gets no hash in such a form. The upper-case hash is refused
  // at either stage.
  const Case kCases[] = {
      {"terms out of order",
       [](auto& i) {
         i.explicit_terms = std::vector<std::string>{"b", "a"};
       }},
      {"duplicate term",
       [](auto& i) {
         i.explicit_terms = std::vector<std::string>{"a", "a"};
       }},
      {"untrimmed term", [](auto& i) { i.explicit_terms = std::vector<std::string>{" a"}; }},
      {"locale not canonical", [](auto& i) { i.locale = "zh-hant-tw"; }},
      {"need not normalised", [](auto& i) { i.need += " "; }},
      {"task untrimmed", [](auto& i) { i.task_type += " "; }},
      {"hash in upper case",
       [](auto& i) { i.conversation_hash = "sha256:" + std::string(64, 'A'); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueryIntent i = *one;
    c.change(i);
    EXPECT_TRUE(base::Is(ErrorOf(QueryIntentHash(i)), ErrInvalidContract));
  }
  QueryIntent absent = *one;
  absent.explicit_terms.reset();
  EXPECT_NE(QueryIntentHash(absent).value(), QueryIntentHash(*one).value())
      << "absent terms are null, empty ones []";
}

// The parameters are the two values that must be unique within a snapshot. The other fields
// repeat, the source id included, so two sources with one id are accepted. The lexical score of
// 7.5 lies above 1, the limit for the other scores.
RetrievalSource Source(std::string citation, std::int64_t rank) {
  return {.citation_id = std::move(citation),
          .source_kind = "ITEM_REFERENCE",
          .source_id = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f",
          .source_revision = 1,
          .label = "Pipe",
          .text = "text",
          .acl_scope = "COMPANY",
          .access_labels = {"all"},
          .published_at = base::Time::FromUnixSeconds(1'800'000'000),
          .retrieval = {.exact_score = 1,
                        .lexical_score = 7.5,
                        .embedding_score = 0.5,
                        .final_score = 0.7,
                        .rank = rank}};
}

TEST(RetrievalSnapshot, SealsOnlyValidSnapshots) {
  // The two ids use different spellings, braces with upper case and no dashes, to show that both
  // parse. The variable may be called base although the namespace is in use: a name before :: is
  // looked up only among namespaces, types and templates whose specialisations are types.
  const RetrievalSnapshot base{
      .retrieval_snapshot_id = "{6F2B8C1E-3D4A-4B5C-9E8F-0A1B2C3D4E5F}",
      .contract_version = "retrieval-snapshot-v1",
      .retrieval_generation = 1,
      .query_intent_hash = kHash,
      .source_conversation_hash = kHash,
      .created_at = base::Time::FromUnixSeconds(1'800'000'000),
      .created_by_job_id = "6f2b8c1e3d4a4b5c9e8f0a1b2c3d4e5f",
      .index_version = "index-v1",
      .ranking_policy_version = "ranking-v1",
      .embedding_model_id = "model",
      .lexical_policy_id = "lexical-v1",
      .sources = std::vector<RetrievalSource>{Source("item:a", 1), Source("item:b", 2)},
  };
  struct Case {
    std::string name;
    std::function<void(RetrievalSnapshot&)> change;
    bool ok;
  };
  // The rank and citation rows make the second source collide with the first. The scores 1.01 and
  // 1e6 show the difference between a bounded score and one that only has to be finite.
  const Case kCases[] = {
      {"as built", [](auto&) {}, true},
      {"no sources", [](auto& s) { s.sources.reset(); }, true},
      {"empty sources", [](auto& s) { s.sources->clear(); }, true},
      {"two equal ranks", [](auto& s) { (*s.sources)[1].retrieval.rank = 1; }, false},
      {"one citation twice", [](auto& s) { (*s.sources)[1].citation_id = "item:a"; }, false},
      {"exact score 1.01", [](auto& s) { (*s.sources)[0].retrieval.exact_score = 1.01; }, false},
      {"lexical score 1e6", [](auto& s) { (*s.sources)[0].retrieval.lexical_score = 1e6; }, true},
      {"rank 0", [](auto& s) { (*s.sources)[0].retrieval.rank = 0; }, false},
      {"no access label", [](auto& s) { (*s.sources)[0].access_labels.clear(); }, false},
      {"unknown kind", [](auto& s) { (*s.sources)[0].source_kind = "FILE"; }, false},
      {"unpublished source", [](auto& s) { (*s.sources)[0].published_at.reset(); }, false},
      {"generation 0", [](auto& s) { s.retrieval_generation = 0; }, false},
      {"no creation time", [](auto& s) { s.created_at.reset(); }, false},
      {"padded index version", [](auto& s) { s.index_version = " index-v1"; }, false},
      {"job id no uuid", [](auto& s) { s.created_by_job_id = "job-1"; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RetrievalSnapshot s = base;
    c.change(s);
    auto sealed = NewRetrievalSnapshot(s);
    if (c.ok) {
      ASSERT_TRUE(sealed);
      // An absent list must stay absent, not turn into an empty one.
      EXPECT_EQ(sealed->sources.has_value(), s.sources.has_value());
    } else {
      EXPECT_TRUE(base::Is(ErrorOf(sealed), ErrInvalidContract));
    }
  }
}

}  // namespace
}  // namespace llmharness
