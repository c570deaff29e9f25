/*
 * Runs the continuity path from end to end: messages are normalized, an intent is finalized and
 * frozen, and a longer conversation is built on top of it. One test pins the hash of a first
 * request, one follows a request with a previous intent, and a table covers the limits and
 * refusals. Frozen and Messages supply the shared data, with contents numbered from 0 so that a
 * test can tell which messages were kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llmharness/internal.h"
#include "llmharness/llmharness.h"

namespace llmharness {
namespace {

// Gives an empty error for a success, so that base::Is can be asked about any result without
// reading the error of a good one.
template <typename T>
base::Error ContinuityErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

constexpr std::string_view kInquiry = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
constexpr std::string_view kTask = "LINE_INQUIRY_ANSWER";

// Roles alternate and start with the user; the text holds the index, so Messages(3) equals the
// first three of Messages(5).
std::vector<Message> Messages(int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i)});
  }
  return out;
}

// The frozen intent of the first n messages, with no terms and no constraints.
FrozenQueryIntentVersion Frozen(const std::vector<Message>& messages, int n) {
  auto conversation =
      NormalizeConversation(std::vector<Message>(messages.begin(), messages.begin() + n));
  EXPECT_TRUE(conversation);
  // The locale is left empty here; the intent gets zh-Hant-TW from the second argument of
  // FinalizeQueryIntent, and the tests below rely on that value.
  QueryIntentCandidate candidate{.contract_version = "query-intent-v1",
                                 .task_type = std::string(kTask),
                                 .locale = "",
                                 .conversation_hash = ConversationHash(*conversation).value(),
                                 .need = "pipe price",
                                 .explicit_terms = std::nullopt,
                                 .constraints = base::json::Value()};
  auto intent = FinalizeQueryIntent(candidate,
                                    {std::string(kTask), "zh-Hant-TW", candidate.conversation_hash},
                                    {.task_type = std::string(kTask)});
  EXPECT_TRUE(intent);
  auto frozen = FreezeQueryIntentVersion(kInquiry, *intent, *conversation);
  EXPECT_TRUE(frozen) << (frozen ? "" : frozen.error().Message());
  // After a failed freeze the caller gets a default version, so the test reports its failures and
  // does not stop on an empty result.
  return frozen.value_or(FrozenQueryIntentVersion{});
}

TEST(Continuity, KeepsTheGoldenHash) {
  // {"contractVersion":"conversation-continuity-input-v1","localInquiryId":"6f2b8c1e-…",
  //  "taskType":"LINE_INQUIRY_ANSWER","locale":"zh-Hant-TW","sourceConversationHash":"<the
  //  golden conversation's>","newMessages":[{"role":"USER","content":"你好"},
  //  {"role":"ASSISTANT","content":"a\u003cb"}]}, hashed once with python3's hashlib.
  auto in = BuildContinuityInput(kInquiry, kTask, "zh_hant_tw",
                                 {{"user", "\xe4\xbd\xa0\xe5\xa5\xbd"}, {"assistant", "a<b"}},
                                 std::nullopt, {});
  ASSERT_TRUE(in) << in.error().Message();
  // The same hash as the golden conversation in canonical_test.cc: the roles go in as "user" and
  // "assistant" but are hashed in upper case.
  EXPECT_EQ(in->source_conversation_hash,
            "sha256:51060c50338800d5777fa2e3bd3eb97df748e681f68797b541d5407b09946f29");
  // The request passes "zh_hant_tw", yet the hashed bytes hold "zh-Hant-TW", and without a
  // previous intent they have no previousQueryIntent member.
  EXPECT_EQ(ContinuityInputHash(*in).value_or(""),
            "sha256:1642fdba9cb307d0e21c2e750f8a4c9607bac1c6f824409f9f060ad9ddfc4ba9");
}

TEST(Continuity, SendsOnlyTheMessagesAfterThePreviousIntent) {
  const std::vector<Message> messages = Messages(5);
  // Frozen after messages 0 to 2, so messages 3 and 4 are the new ones.
  const FrozenQueryIntentVersion previous = Frozen(messages, 3);
  EXPECT_EQ(previous.source_message_count, 3);
  // The frozen copy writes no terms as null and no constraints as {}.
  EXPECT_EQ(canonicalJSON(*intentValue(previous.query_intent).Find("explicitTerms")).value(),
            "null");
  EXPECT_EQ(canonicalJSON(*intentValue(previous.query_intent).Find("constraints")).value(), "{}");

  // The space before the id must be trimmed away, which the check of local_inquiry_id further down
  // confirms.
  auto in = BuildContinuityInput(" " + std::string(kInquiry), kTask, "zh-Hant-TW", messages,
                                 previous, {});
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_EQ(in->new_messages.size(), 2u);
  EXPECT_EQ(in->new_messages[0].content, "message 3");
  // Has to stop the test when empty, because the next line dereferences it.
  ASSERT_TRUE(in->previous_query_intent);
  EXPECT_EQ(*in->previous_query_intent, previous.query_intent);
  EXPECT_EQ(in->local_inquiry_id, kInquiry);
  EXPECT_TRUE(ContinuityInputHash(*in));

  // Re-freezing the stored intent with its own conversation gives the stored version.
  auto again = FreezeQueryIntentVersion(
      kInquiry, previous.query_intent,
      NormalizeConversation(std::vector<Message>(messages.begin(), messages.begin() + 3)).value());
  ASSERT_TRUE(again);
  // Compares every field the type's equality covers, so freezing the same intent and conversation
  // twice must add nothing that varies.
  EXPECT_EQ(*again, previous);
  // The same intent with all five messages: their hash is not the one the intent carries, so
  // freezing is refused.
  auto other = FreezeQueryIntentVersion(kInquiry, previous.query_intent,
                                        NormalizeConversation(messages).value());
  EXPECT_TRUE(base::Is(ContinuityErrorOf(other), ErrInvalidContract));
}

TEST(Continuity, RefusesWhatBreaksTheRules) {
  const std::vector<Message> five = Messages(5);
  const FrozenQueryIntentVersion previous = Frozen(five, 3);
  std::vector<Message> edited = five;
  // Changes a message inside the frozen part and leaves the count at five, so only the hash of the
  // first three can reveal it.
  edited[0].content = "changed";
  FrozenQueryIntentVersion other_task = previous;
  // Both copies of the task change together. With only one changed, the version would fail its own
  // consistency check, and the comparison with the requested task would not be reached.
  other_task.task_type = other_task.query_intent.task_type = "OTHER";
  // Exactly the default limit of 4000 code points; one more character makes the refused case.
  const std::string big(4000, 'x');
  struct Case {
    std::string name;
    std::string inquiry;
    std::string locale;
    std::vector<Message> messages;
    std::optional<FrozenQueryIntentVersion> previous;
    ContinuityInputBudget budget;
    base::Error want;  // empty: accepted
  };
  // The limits are tried from both sides, 16 messages against 17 and 4000 code points against
  // 4001. The byte case stays within the other two limits: 16 messages of 1000 "<" are 16,000
  // characters, but escaping makes them 96,000 bytes, above 65,536. In the case of equal counts
  // the three messages match the frozen ones, so it is the missing new message that is refused. A
  // bad role is refused earlier, by NormalizeConversation, and so gives ErrInvalidConversation.
  const Case kCases[] = {
      {"17 new messages",
       std::string(kInquiry),
       "zh-Hant-TW",
       Messages(17),
       std::nullopt,
       {},
       ErrContinuityBudget},
      {"16 new messages", std::string(kInquiry), "zh-Hant-TW", Messages(16), std::nullopt, {}, {}},
      {"all-zero budget is 16, 4000, 65536",
       std::string(kInquiry),
       "zh-Hant-TW",
       {{"user", big}},
       std::nullopt,
       {0, 0, 0},
       {}},
      {"4001 code points",
       std::string(kInquiry),
       "zh-Hant-TW",
       {{"user", big + "y"}},
       std::nullopt,
       {},
       ErrContinuityBudget},
      {"over 65536 bytes",
       std::string(kInquiry),
       "zh-Hant-TW",
       std::vector<Message>(16, {"user", std::string(1000, '<')}),
       std::nullopt,
       {},
       ErrContinuityBudget},
      {"zero messages in a set budget",
       std::string(kInquiry),
       "zh-Hant-TW",
       Messages(1),
       std::nullopt,
       {0, 4000, 65536},
       ErrInvalidContract},
      {"negative bytes",
       std::string(kInquiry),
       "zh-Hant-TW",
       Messages(1),
       std::nullopt,
       {16, 4000, -1},
       ErrInvalidContract},
      {"previous count equal to current",
       std::string(kInquiry),
       "zh-Hant-TW",
       Messages(3),
       previous,
       {},
       ErrInvalidContract},
      {"an earlier message edited",
       std::string(kInquiry),
       "zh-Hant-TW",
       edited,
       previous,
       {},
       ErrInvalidContract},
      {"previous of another task",
       std::string(kInquiry),
       "zh-Hant-TW",
       five,
       other_task,
       {},
       ErrInvalidContract},
      {"previous of another inquiry",
       "7f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f",
       "zh-Hant-TW",
       five,
       previous,
       {},
       ErrInvalidContract},
      {"upper-case inquiry id",
       "6F2B8C1E-3D4A-4B5C-9E8F-0A1B2C3D4E5F",
       "zh-Hant-TW",
       Messages(1),
       std::nullopt,
       {},
       ErrInvalidContract},
      {"braced inquiry id",
       "{" + std::string(kInquiry) + "}",
       "zh-Hant-TW",
       Messages(1),
       std::nullopt,
       {},
       ErrInvalidContract},
      {"nil inquiry id",
       "00000000-0000-0000-0000-000000000000",
       "zh-Hant-TW",
       Messages(1),
       std::nullopt,
       {},
       ErrInvalidContract},
      {"no locale", std::string(kInquiry), " ", Messages(1), std::nullopt, {}, ErrInvalidContract},
      {"a bad message",
       std::string(kInquiry),
       "zh-Hant-TW",
       {{"system", "x"}},
       std::nullopt,
       {},
       ErrInvalidConversation},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The task is the same for all cases; a case about another task varies the previous version
    // instead.
    auto in = BuildContinuityInput(c.inquiry, kTask, c.locale, c.messages, c.previous, c.budget);
    // An empty error converts to false, so this branch takes the cases that must be accepted.
    if (!c.want) {
      EXPECT_TRUE(in) << in.error().Message();
    } else {
      // The error is read only when the build failed, since an accepted input has none to print.
      EXPECT_TRUE(base::Is(ContinuityErrorOf(in), c.want)) << (in ? "accepted" : in.error().Message());
    }
  }
}

}  // namespace
}  // namespace llmharness
