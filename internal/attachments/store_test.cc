/*
 * Drives the attachment store against a test database and checks what each call leaves behind, in
 * rows as well as in stored files. The fixture supplies one user and one quote case; tests add
 * quote versions to it and change them through small wrappers that report a failed call and return
 * empty ids. Tests of refusals and faults take Files() and Rows() first and compare them
 * afterwards, so a stray file or row shows up. Idempotency keys matter throughout: a key used
 * again with other input is refused, so each new request in a test needs its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/attachments/attachments.h"
#include "internal/attachments/attachments_testing.h"

namespace attachments {
namespace {

using base::uuid::Uuid;
using testing::AttachmentsDatabase;
using testing::MemoryUpload;

// Strips the value type, so that results of different calls can stand in one array of errors. A
// success becomes the empty error, which lets a loop report an unexpected success as a mismatch.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// gtest builds a new fixture object for each test, so the database handle, the user and the case
// are not shared between tests.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, which would otherwise use a
    // database that did not open.
    ASSERT_TRUE(db_.ok());
    // The user comes first because the case is created for that user.
    owner_ = db_.AddUser({});
    case_ = db_.AddCase(owner_);
  }
  // Dereferences without a check of its own; SetUp has already required the database to be ok.
  Store& store() { return *db_.attachments(); }

  MutationResult Create(const Uuid& version, const std::string& key, const std::string& filename,
                        const std::string& content, const std::string& display_name = "") {
    // The third upload argument is the media type, left empty here so that display_name can be
    // passed after it.
    base::Result<MutationResult> r = store().Create(
        db_.ctx(), owner_, version, key, MemoryUpload(filename, content, "", display_name));
    // The message is evaluated only when the check fails, so error() is not read from a successful
    // result.
    EXPECT_TRUE(r) << r.error().Message();
    // ASSERT macros need a function returning void, so a failure is recorded by EXPECT above and
    // the caller goes on with a default result.
    return r.value_or(MutationResult{});
  }
  // Each version made here is uploaded as "v.txt", whatever the attachment was first called; the
  // ordering test relies on that name.
  MutationResult NewVersion(const Uuid& version, const Uuid& attachment, const std::string& key,
                            const std::string& content) {
    base::Result<MutationResult> r = store().CreateVersion(db_.ctx(), owner_, version, attachment,
                                                           key, MemoryUpload("v.txt", content));
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(MutationResult{});
  }
  // Links exactly the version named in source, which need not be the attachment's newest one.
  MutationResult Link(const Uuid& version, const MutationResult& source, const std::string& key) {
    base::Result<MutationResult> r = store().Link(db_.ctx(), owner_, version, source.attachment_id,
                                                  source.attachment_version_id, key);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(MutationResult{});
  }
  std::vector<Attachment> List(const Uuid& version) {
    base::Result<std::vector<Attachment>> list = store().List(db_.ctx(), version);
    EXPECT_TRUE(list) << list.error().Message();
    return list.value_or(std::vector<Attachment>{});
  }

  // "order:current:versionNos" of each listed attachment, in list order.
  static std::vector<std::string> Shape(const std::vector<Attachment>& list,
                                        const std::vector<MutationResult>& names) {
    // The middle field is an index into names, not a version number. An attachment at order 0
    // whose current version is names[2], with versions 2 and 1 listed, gives "0:2:21".
    std::vector<std::string> out;
    for (const Attachment& a : list) {
      std::string s = std::to_string(a.display_order) + ":";
      // A current version that is not in names adds nothing, so the field stays empty, as in
      // "0::21", and the comparison fails visibly.
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].attachment_version_id == a.current_attachment_version) s += std::to_string(i);
      }
      s += ":";
      // The numbers are joined without a separator, so the text is unambiguous only while an
      // attachment has fewer than ten versions.
      for (const Version& v : a.versions) s += std::to_string(v.version_no);
      out.push_back(s);
    }
    return out;
  }

  AttachmentsDatabase db_;
  Uuid owner_, case_;
};

// Version numbers belong to the attachment and are shared by all quote versions that link it,
// while the current version belongs to each quote version's own link.
TEST_F(StoreTest, OrdersLinksAndNumbersVersionsAcrossQuoteVersions) {
  const Uuid v1 = db_.AddVersion(case_, 1);
  const Uuid v2 = db_.AddVersion(case_, 2);
  const Uuid v3 = db_.AddVersion(case_, 3);
  const MutationResult a1 = Create(v1, "k1", "plan.pdf", "plan one");
  const MutationResult b1 = Create(v1, "k2", "photo.jpg", "photo");
  // Linking makes no new version: the result carries the same two ids as the source.
  EXPECT_EQ(Link(v2, a1, "k3"), a1);
  EXPECT_EQ(Link(v3, a1, "k4"), a1);
  const MutationResult a2 = NewVersion(v1, a1.attachment_id, "k5", "plan two");
  EXPECT_EQ(a2.attachment_id, a1.attachment_id);
  // names: 0 = a1, 1 = b1, 2 = a2, 3 = a3
  EXPECT_EQ(Shape(List(v1), {a1, b1, a2}), (std::vector<std::string>{"0:2:21", "1:1:1"}));

  // Quote versions 2 and 3 link the first version; a new version made on 2 is number 3, and the
  // other quote versions' links stay where they were.
  const MutationResult a3 = NewVersion(v2, a1.attachment_id, "k6", "plan three");
  // Version 2 of the quote held a1 and moves straight to a3. It lists number 2 as well, although
  // a2 was made on another quote version, and it does not show b1, which was not linked there.
  EXPECT_EQ(Shape(List(v2), {a1, b1, a2, a3}), (std::vector<std::string>{"0:3:321"}));
  EXPECT_EQ(Shape(List(v1), {a1, b1, a2, a3}), (std::vector<std::string>{"0:2:321", "1:1:1"}));
  // Still at names[0], the first version, although the attachment now has three.
  EXPECT_EQ(Shape(List(v3), {a1, b1, a2, a3}), (std::vector<std::string>{"0:0:321"}));

  const std::vector<Attachment> listed = List(v1);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].display_name, "plan.pdf");
  // Versions are listed newest first, as the "321" above shows, so front() is number 3.
  const Version& newest = listed[0].versions.front();
  EXPECT_EQ(newest.id, a3.attachment_version_id);
  EXPECT_EQ(newest.original_filename, "v.txt");
  // No media type was given, and the .txt ending does not lead to one.
  EXPECT_EQ(newest.mime_type, "application/octet-stream");
  // "plan three" is ten bytes long.
  EXPECT_EQ(newest.size_bytes, 10);
  // A new quote version starts with no attachments, even though its case already has some.
  EXPECT_EQ(List(db_.AddVersion(case_, 4)).size(), 0u);
}

// A candidate names an attachment version and the quote version it can be taken from. Already
// linked, deleted and other cases' attachments are left out; a voided source is not.
TEST_F(StoreTest, CandidatesAreTheCaseVersionsNotYetLinkedOnTheTarget) {
  const Uuid v1 = db_.AddVersion(case_, 1);
  const Uuid v2 = db_.AddVersion(case_, 2);
  const Uuid v3 = db_.AddVersion(case_, 3);
  const MutationResult a = Create(v1, "k1", "a.pdf", "a", "Plan");
  const MutationResult b = Create(v1, "k2", "b.pdf", "b");
  Link(v2, a, "k3");
  // Voiding must come after the link above, since a closed quote version refuses new links.
  db_.Exec(
      "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
      "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1",
      v2);
  // Created normally and then marked deleted in its own row, so it must drop out of the candidates
  // although it was attached to version 1.
  const MutationResult gone = Create(v1, "k4", "c.pdf", "c");
  db_.Exec("UPDATE attachments SET deleted_at = now(), deleted_by = created_by WHERE id = $1",
           gone.attachment_id);
  // Another case's attachment never shows.
  Create(db_.AddVersion(db_.AddCase(owner_)), "k5", "d.pdf", "d");

  base::Result<std::vector<Candidate>> on_v3 = store().ListCandidates(db_.ctx(), v3);
  ASSERT_TRUE(on_v3) << on_v3.error().Message();
  // Which id is smaller is not known beforehand, so the expected order is found by sorting. Pairs
  // compare by attachment id first, which is the order the list must have.
  std::vector<std::pair<Uuid, Uuid>> want_order = {{a.attachment_id, v2}, {b.attachment_id, v1}};
  std::sort(want_order.begin(), want_order.end());
  // Fatal, because the loop below indexes both entries.
  ASSERT_EQ(on_v3->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*on_v3)[i].attachment_id, want_order[i].first);
    // A shows from the voided version 2, the highest number that links it.
    EXPECT_EQ((*on_v3)[i].source_quote_version, want_order[i].second);
  }
  // Finds A's entry at whichever of the two positions its id put it.
  const Candidate& ca = (*on_v3)[(*on_v3)[0].attachment_id == a.attachment_id ? 0 : 1];
  EXPECT_EQ(ca.attachment_version_id, a.attachment_version_id);
  EXPECT_EQ(ca.display_name, "Plan");
  EXPECT_EQ(ca.original_filename, "a.pdf");
  // Counts versions of the attachment, whereas source_version_no below is the number of the quote
  // version: 1 and 2 here.
  EXPECT_EQ(ca.version_no, 1);
  EXPECT_EQ(ca.source_version_no, 2);

  // On the voided version 2, A is linked already: only B remains; once B is linked on 3,
  // nothing is left there.
  base::Result<std::vector<Candidate>> on_v2 = store().ListCandidates(db_.ctx(), v2);
  // The && keeps the size from being read when the call failed.
  ASSERT_TRUE(on_v2 && on_v2->size() == 1u);
  EXPECT_EQ((*on_v2)[0].attachment_id, b.attachment_id);
  // Both links have a source elsewhere in the case: A is on versions 1 and 2, B on version 1.
  Link(v3, a, "k6");
  Link(v3, b, "k7");
  base::Result<std::vector<Candidate>> none = store().ListCandidates(db_.ctx(), v3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Closing takes three forms, and each must stop all four kinds of change without leaving a row or
// a file.
TEST_F(StoreTest, ClosedQuoteVersionsRefuseEveryChangeButStillList) {
  struct Case {
    std::string name;
    std::string close;  // SQL closing quote version $1 of case $2
  };
  // One call passes both parameters to whichever statement is chosen, so each must mention $1 and
  // $2. Deleting the case does not need the version id; its test on $1 merely gives that parameter
  // a type and holds for any real id.
  const Case kCases[] = {
      {"voided",
       "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
       "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1 AND quote_case_id = $2"},
      {"deleted version",
       "INSERT INTO quote_version_states (quote_version_id, deleted_at, deleted_by) "
       "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1 AND quote_case_id = $2"},
      {"deleted case",
       "UPDATE quote_cases SET deleted_at = now(), deleted_by = created_by "
       "WHERE id = $2 AND $1::uuid IS NOT NULL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A closed version or case is not reopened, so each way of closing gets a case of its own.
    const Uuid case_id = db_.AddCase(owner_);
    const Uuid source = db_.AddVersion(case_id, 1);
    const Uuid target = db_.AddVersion(case_id, 2);
    // Both must exist before the target closes. The new version below needs an attachment that is
    // on the target (own), while link and copy need one that is on another version (linked).
    const MutationResult linked = Create(source, c.name + "-s", "s.pdf", "s");
    const MutationResult own = Create(target, c.name + "-t", "t.pdf", "t");
    db_.Exec(c.close, target, case_id);
    // Taken after the closing statement, so what that statement writes cannot count as a change.
    const std::set<std::string> files = db_.Files();
    const std::int64_t rows = db_.Rows();

    const std::string key = c.name + "-again";
    // All four requests share one key. A refused request that left its key behind would make a
    // later one fail as a reused key instead of with the error expected here.
    const base::Error errors[] = {
        ErrorOf(store().Create(db_.ctx(), owner_, target, key, MemoryUpload("n.pdf", "n"))),
        ErrorOf(store().CreateVersion(db_.ctx(), owner_, target, own.attachment_id, key,
                                      MemoryUpload("n.pdf", "n"))),
        ErrorOf(store().Link(db_.ctx(), owner_, target, linked.attachment_id,
                             linked.attachment_version_id, key)),
        ErrorOf(store().Copy(db_.ctx(), owner_, target, linked.attachment_version_id, "", key)),
    };
    // Must bind by reference: the copy is recognised by its address, the fourth element of errors.
    for (const base::Error& err : errors) {
      // A copy opens its source first, and the source of a deleted case is not found.
      const bool copy = &err == &errors[3];
      EXPECT_TRUE(base::Is(err, copy && c.name == "deleted case" ? ErrNotFound : ErrInvalidState))
          << err.Message();
    }
    EXPECT_EQ(db_.Files(), files);
    EXPECT_EQ(db_.Rows(), rows);
    if (c.name == "voided") {
      EXPECT_EQ(List(target).size(), 1u);
    }
  }
  // A quote version that does not exist is not found, in contrast to a closed one, which is an
  // invalid state.
  base::Result<MutationResult> unknown =
      store().Create(db_.ctx(), owner_, base::uuid::NewV4(), "k", MemoryUpload("n.pdf", "n"));
  EXPECT_TRUE(!unknown && base::Is(unknown.error(), ErrNotFound));
  // Three ways of closing with two successful uploads each make six files; the refused uploads add
  // none.
  EXPECT_TRUE(db_.Files().size() == 6u);
}

// A link needs a source on another quote version of the same case, and the target must not hold a
// live link to the attachment yet.
TEST_F(StoreTest, LinksOnlyWhatAnotherVersionOfTheCaseLinksAndOnlyOnce) {
  const Uuid v1 = db_.AddVersion(case_, 1);
  const Uuid v2 = db_.AddVersion(case_, 2);
  const MutationResult a = Create(v1, "k1", "a.pdf", "a");
  const MutationResult foreign = Create(db_.AddVersion(db_.AddCase(owner_)), "k2", "f.pdf", "f");
  struct Case {
    std::string name;
    Uuid target, attachment, version;
    base::Error want;
  };
  // The second row pairs two ids that both exist but do not belong together. In the third, version
  // 1 is both the target and the sole place the attachment is linked, so no other version offers
  // it.
  const Case kCases[] = {
      {"other case", v2, foreign.attachment_id, foreign.attachment_version_id, ErrNotFound},
      {"version of another attachment", v2, foreign.attachment_id, a.attachment_version_id,
       ErrNotFound},
      {"only linked on the target itself", v1, a.attachment_id, a.attachment_version_id,
       ErrNotFound},
      {"unknown version", v2, a.attachment_id, base::uuid::NewV4(), ErrNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<MutationResult> r =
        store().Link(db_.ctx(), owner_, c.target, c.attachment, c.version, "key-" + c.name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Message();
  }
  // The same attachment that was refused on version 1 is accepted here, because version 1 now
  // serves as the other version.
  Link(v2, a, "k3");
  // A second quote version links it now; the target already has its live link.
  const Uuid v3 = db_.AddVersion(case_, 3);
  Link(v3, a, "k4");
  // The key is new, so this is no replay. A source exists on two other versions, which leaves the
  // live link on the target as the reason for the refusal.
  base::Result<MutationResult> twice =
      store().Link(db_.ctx(), owner_, v2, a.attachment_id, a.attachment_version_id, "k5");
  EXPECT_TRUE(!twice && base::Is(twice.error(), ErrInvalidState));
  // One event for the upload and one for each of the two successful links; the refused attempts
  // left none.
  EXPECT_EQ(db_.Text("SELECT string_agg(action, ',' ORDER BY occurred_at) FROM audit_events "
                     "WHERE resource_id = $1",
                     a.attachment_version_id),
            "ATTACHMENT_VERSION_CREATED,ATTACHMENT_LINKED,ATTACHMENT_LINKED");
}

// Covers how the display name, the file name and the media type are cleaned up, and which media
// types are refused.
TEST_F(StoreTest, NamesAndMediaTypesOfUploads) {
  struct Case {
    std::string name, filename, mime, display;
    std::string want_display, want_filename, want_mime;  // want_mime "" for ErrInvalidInput
  };
  // Display name and media type are trimmed; the file name is cut to its last path element but not
  // trimmed. So "docs\2027/ plan v2.pdf" becomes " plan v2.pdf" with its leading space, and a
  // blank display name takes over that same text. A blank media type falls back to
  // application/octet-stream.
  const Case kCases[] = {
      {"plain", "plan.pdf", "application/pdf", "Site plan", "Site plan", "plan.pdf",
       "application/pdf"},
      {"display trimmed", "plan.pdf", " text/plain ", "  Plan  ", "Plan", "plan.pdf", "text/plain"},
      {"blank display takes the file name", "docs\\2027/ plan v2.pdf", "", "   ", " plan v2.pdf",
       " plan v2.pdf", "application/octet-stream"},
      {"drive dropped", "C:plan.pdf", "  ", "", "plan.pdf", "plan.pdf", "application/octet-stream"},
      {"line break in type", "plan.pdf", "text/html\r\nSet-Cookie: a=b", "", "", "", ""},
      {"control character in type", "plan.pdf", "text/\x01plain", "", "", "", ""},
      {"tab in type", "plan.pdf", "text/plain;\tq=1", "", "", "", ""},
  };
  // All rows share one quote version, so the accepted uploads pile up on it; their keys differ by
  // case name.
  const Uuid version = db_.AddVersion(case_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> files = db_.Files();
    base::Result<MutationResult> r =
        store().Create(db_.ctx(), owner_, version, "key-" + c.name,
                       MemoryUpload(c.filename, "x", c.mime, c.display));
    if (c.want_mime.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput)) << r.error().Message();
      // Compared with the set taken in this round, since earlier rounds left files of their own.
      EXPECT_EQ(db_.Files(), files);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(db_.Text("SELECT display_name FROM attachments WHERE id = $1", r->attachment_id),
              c.want_display);
    // Joining the two columns with '|' lets one query check both.
    EXPECT_EQ(db_.Text("SELECT original_filename || '|' || mime_type FROM attachment_versions "
                       "WHERE id = $1",
                       r->attachment_version_id),
              c.want_filename + "|" + c.want_mime);
  }
}

// A copy, unlike a link, starts a separate attachment with its own first version and its own
// stored file.
TEST_F(StoreTest, CopyMakesANewAttachmentWithTheSameBytes) {
  const Uuid v1 = db_.AddVersion(case_, 1);
  const Uuid v2 = db_.AddVersion(case_, 2);
  base::Result<MutationResult> source = store().Create(
      db_.ctx(), owner_, v1, "k1",
      MemoryUpload("site/plan.pdf", std::string(70000, 'p'), "application/pdf", "Plan"));
  ASSERT_TRUE(source);
  // The display name is blank, so the copy is named after the file, "plan.pdf", and does not
  // inherit the source's "Plan".
  base::Result<MutationResult> copy =
      store().Copy(db_.ctx(), owner_, v2, source->attachment_version_id, "  ", "k2");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_NE(copy->attachment_id, source->attachment_id);
  EXPECT_EQ(db_.Text("SELECT a.display_name || '|' || v.original_filename || '|' || v.mime_type "
                     "|| '|' || v.version_no || '|' || v.size_bytes FROM attachments a JOIN "
                     "attachment_versions v ON v.attachment_id = a.id WHERE v.id = $1",
                     copy->attachment_version_id),
            "plan.pdf|plan.pdf|application/pdf|1|70000");
  // The storage keys differ, so the two attachments do not share a file, and the check below reads
  // the copy's own bytes.
  const std::string key = db_.StorageKey(copy->attachment_version_id);
  EXPECT_NE(key, db_.StorageKey(source->attachment_version_id));
  EXPECT_EQ(AttachmentsDatabase::Slurp(store().StoragePath(key).value_or("")),
            std::string(70000, 'p'));
  EXPECT_EQ(db_.Text("SELECT endpoint FROM idempotency_records WHERE idempotency_key = 'k2'"),
            kCopyEndpoint);

  // The source must be linked on another version of the same case.
  base::Result<MutationResult> self =
      store().Copy(db_.ctx(), owner_, v1, source->attachment_version_id, "", "k3");
  EXPECT_TRUE(!self && base::Is(self.error(), ErrNotFound));
  base::Result<MutationResult> foreign =
      store().Copy(db_.ctx(), owner_, db_.AddVersion(db_.AddCase(owner_)),
                   source->attachment_version_id, "", "k4");
  EXPECT_TRUE(!foreign && base::Is(foreign.error(), ErrNotFound));
}

// A key stands for one exact request: the same input again returns the first result, and different
// input under that key is refused.
TEST_F(StoreTest, RepeatedRequestsReplayWithoutWritingAndReusedKeysAreRefused) {
  const Uuid v1 = db_.AddVersion(case_, 1);
  const Uuid v2 = db_.AddVersion(case_, 2);
  const MutationResult first = Create(v1, "same", "plan.pdf", "content", "Plan");
  const std::set<std::string> files = db_.Files();
  const std::int64_t rows = db_.Rows();

  // The whole upload is sent again, so this also covers removal of the file written for a replayed
  // request.
  EXPECT_EQ(Create(v1, "same", "plan.pdf", "content", "Plan"), first);
  EXPECT_EQ(db_.Files(), files) << "a replay leaves no second file";
  EXPECT_EQ(db_.Rows(), rows);

  struct Case {
    std::string name;
    Uuid version;
    std::string content, display;
  };
  // Each row changes one thing against the first request: the content, the display name or the
  // quote version. Any single difference must be enough for a refusal.
  const Case kReused[] = {
      {"another file", v1, "other content", "Plan"},
      {"another name", v1, "content", "Plan B"},
      {"another quote version", v2, "content", "Plan"},
  };
  for (const Case& c : kReused) {
    SCOPED_TRACE(c.name);
    base::Result<MutationResult> r = store().Create(
        db_.ctx(), owner_, c.version, "same", MemoryUpload("plan.pdf", c.content, "", c.display));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrIdempotencyReused)) << r.error().Message();
  }
  EXPECT_EQ(db_.Files(), files);
  EXPECT_EQ(db_.Rows(), rows);

  // New versions and links replay too.
  const MutationResult second = NewVersion(v1, first.attachment_id, "v", "two");
  EXPECT_EQ(NewVersion(v1, first.attachment_id, "v", "two"), second);
  Link(v2, second, "l");
  EXPECT_EQ(Link(v2, second, "l"), second);
  // One file for the first upload and one for the new version. Links and replays add none.
  EXPECT_EQ(db_.Files().size(), 2u);
  // Exactly three records, in order of creation: neither the replays nor the refused reuses added
  // one. Even the link is recorded with the attachment version as its resource.
  EXPECT_EQ(db_.Text("SELECT string_agg(endpoint || ' ' || status || ' ' || resource_type, ',' "
                     "ORDER BY created_at) FROM idempotency_records"),
            std::string(kUploadEndpoint) + " COMPLETED ATTACHMENT_VERSION," +
                std::string(kVersionEndpoint) + " COMPLETED ATTACHMENT_VERSION," +
                std::string(kLinkEndpoint) + " COMPLETED ATTACHMENT_VERSION");

  // A blank key writes no row, and the file it had written is gone again.
  for (const std::string key : {"", "  "}) {
    // A key of spaces counts as blank, just like the empty one.
    base::Result<MutationResult> r =
        store().Create(db_.ctx(), owner_, v1, key, MemoryUpload("a.pdf", "blank key"));
    EXPECT_TRUE(!r && base::Is(r.error(), ErrInvalidInput));
  }
  EXPECT_EQ(db_.Files().size(), 2u);
}

TEST_F(StoreTest, AFailureAfterTheFileIsWrittenLeavesNeitherRowNorFile) {
  // Faults put into the database itself: an insert that fails, and a commit that fails (a
  // deferred constraint trigger runs only when the transaction commits).
  db_.Run(
      "CREATE FUNCTION fail_for_test() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'injected fault'; END $$");
  struct Case {
    std::string name, trigger, drop;
  };
  const Case kCases[] = {
      {"audit insert fails",
       "CREATE TRIGGER fault BEFORE INSERT ON audit_events FOR EACH ROW "
       "EXECUTE FUNCTION fail_for_test()",
       "DROP TRIGGER fault ON audit_events"},
      {"commit fails",
       "CREATE CONSTRAINT TRIGGER fault AFTER INSERT ON attachment_versions "
       "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fail_for_test()",
       "DROP TRIGGER fault ON attachment_versions"},
  };
  const Uuid version = db_.AddVersion(case_);
  // Made before any trigger exists, because it writes to both tables that the faults are placed
  // on.
  const MutationResult existing = Create(version, "k0", "a.pdf", "a");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each round, before the fault is installed, so the comparison covers just the
    // two failing calls.
    const std::set<std::string> files = db_.Files();
    const std::int64_t rows = db_.Rows();
    db_.Run(c.trigger);
    base::Result<MutationResult> created = store().Create(
        db_.ctx(), owner_, version, "k1-" + c.name, MemoryUpload("b.pdf", "new file"));
    base::Result<MutationResult> versioned =
        store().CreateVersion(db_.ctx(), owner_, version, existing.attachment_id, "k2-" + c.name,
                              MemoryUpload("a.pdf", "new version"));
    // Removed before the next round, so that each round meets its own fault alone.
    db_.Run(c.drop);
    EXPECT_FALSE(created);
    EXPECT_FALSE(versioned);
    EXPECT_EQ(db_.Files(), files);
    EXPECT_EQ(db_.Rows(), rows);
  }
}

// The user row still exists and is merely inactive, yet the upload is refused and nothing of it
// remains.
TEST_F(StoreTest, AnActorWhoIsNoLongerActiveCannotChangeAnything) {
  const Uuid version = db_.AddVersion(case_);
  db_.Exec("UPDATE local_users SET is_active = false WHERE id = $1", owner_);
  base::Result<MutationResult> r =
      store().Create(db_.ctx(), owner_, version, "k", MemoryUpload("a.pdf", "a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrActorUnavailable)) << r.error().Message();
  EXPECT_TRUE(db_.Files().empty());
  // Zero is expected although a user, a case and a quote version exist, so Rows() does not count
  // those.
  EXPECT_EQ(db_.Rows(), 0);
}

// Two quote versions link the same attachment, and both add a version at once. The calls compete
// for the next version number, and neither may fail or take a number twice.
TEST_F(StoreTest, ConcurrentNewVersionsOfOneAttachmentOnTwoQuoteVersionsBothSucceed) {
  const Uuid v1 = db_.AddVersion(case_, 1);
  const Uuid v2 = db_.AddVersion(case_, 2);
  const MutationResult a = Create(v1, "k0", "a.pdf", "a");
  Link(v2, a, "k1");
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Holds both threads until each has arrived, so that the two store calls overlap as closely as
    // possible.
    std::latch start(2);
    // Preset to an error, so a slot that no thread fills fails the check after the join.
    base::Result<MutationResult> results[2] = {base::Fail("not run"), base::Fail("not run")};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        Upload upload =
            MemoryUpload("a.pdf", "round " + std::to_string(round) + "/" + std::to_string(i));
        // The upload is built before the wait, which leaves only the store call to race.
        start.arrive_and_wait();
        results[i] = store().CreateVersion(db_.ctx(), owner_, i == 0 ? v1 : v2, a.attachment_id,
                                           "r" + std::to_string(round) + "-" + std::to_string(i),
                                           std::move(upload));
      });
    }
    // Must come before the results are read, and before an ASSERT can return: destroying a thread
    // that is still joinable ends the process.
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  }
  // The first upload plus five rounds of two gives 11 versions, numbered without a gap or a
  // repeat.
  EXPECT_EQ(db_.Text("SELECT string_agg(version_no::text, ',' ORDER BY version_no) FROM "
                     "attachment_versions WHERE attachment_id = $1",
                     a.attachment_id),
            "1,2,3,4,5,6,7,8,9,10,11");
  EXPECT_EQ(db_.Files().size(), 11u);
  for (const Uuid& v : {v1, v2}) {
    const std::vector<Attachment> list = List(v);
    ASSERT_EQ(list.size(), 1u);
    // Each quote version still has its single link at the first position; new versions replaced
    // the current one and did not add entries.
    EXPECT_EQ(list[0].display_order, 0);
  }
}

}  // namespace
}  // namespace attachments
