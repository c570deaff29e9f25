/*
 * Exercises attachment files on real temporary directories: path cleaning, the mapping from key to
 * path, cleanup of leftovers, and writing and opening. The first three tests need no database,
 * since they pass an empty pool or none. The others use a fixture with a store over a test
 * database, and judge a write by its result and by the files left below the root. Opening is
 * tested by creating an attachment, changing its rows or its file, and asking for it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/attachments/attachments.h"
#include "internal/attachments/attachments_testing.h"

namespace attachments {
namespace {

using base::uuid::Uuid;
using testing::AttachmentsDatabase;
using testing::MemoryUpload;

TEST(NewStore, CleansTheDirectoryPath) {
  struct Case {
    std::string given, want;
  };
  // The cleaning works on the path's text, so data/x need not exist for ".." to cancel it. The
  // root keeps its only slash.
  const Case kCases[] = {
      {"data/attachments", "data/attachments"},
      {"data/./attachments/", "data/attachments"},
      {"data/x/../attachments", "data/attachments"},
      {"/var/lib/a//b/", "/var/lib/a/b"},
      {"/", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(NewStore(base::pg::Pool(), c.given)->directory(), c.want);
  }
}

// The trailing slash of the store's directory must not double in the result. "abcd" is the
// shortest key accepted, as its four characters just fill both folder names; the refused keys are
// too short or hold a dot, slash or newline.
TEST(StoragePath, PutsEachKeyTwoFolderLevelsDeep) {
  const auto store = NewStore(base::pg::Pool(), "/srv/files/");
  struct Case {
    std::string key;
    std::string want;  // "" for ErrNotFound
  };
  const Case kCases[] = {
      {"5e0c91d7a4b243f8b6d21c0e9f3a7b54", "/srv/files/5e/0c/5e0c91d7a4b243f8b6d21c0e9f3a7b54"},
      {"abcd", "/srv/files/ab/cd/abcd"},
      {"abc", ""},
      {"../../etc/passwd", ""},
      {"ab/cdef", ""},
      {"abcd\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    base::Result<std::string> path = store->StoragePath(c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(!path && base::Is(path.error(), ErrNotFound));
    } else {
      EXPECT_EQ(path.value_or("<error>"), c.want);
    }
  }
}

// Plants two temporaries at the depth where Persist writes them, among entries that each fail one
// condition of the cleanup: wrong depth, wrong prefix or not a regular file. The exact count of 2
// shows that none of those was taken.
TEST(RemoveTemporaryFiles, TakesOnlyWhatAStoppedWriteLeft) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "attachments-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = fs::path(tmpl) / "attachments";
  const std::string key = "abcd0123456789abcdef0123456789ab";
  const auto plant = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  };
  const fs::path leftovers[] = {root / "ab/cd/.upload-1f2e3d", root / "ef/01/.upload-9a8b"};
  for (const fs::path& p : leftovers) plant(p);
  // A stored file, names the store never writes as temporaries, and what is no regular file.
  const fs::path kept[] = {root / "ab/cd" / key, root / ".upload-top", root / "ab/.upload-mid",
                           root / "ab/cd/upload-1"};
  for (const fs::path& p : kept) plant(p);
  fs::create_directories(root / "ab/cd/.upload-folder");
  // The link points at a regular file, so a cleanup that followed links would take it for a
  // leftover.
  fs::create_symlink(root / "ab/cd" / key, root / "ab/cd/.upload-link");

  base::Result<std::size_t> removed = RemoveTemporaryFiles(root.string() + "/./");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2u);
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(root / "ab/cd/.upload-folder"));
  EXPECT_TRUE(fs::is_symlink(root / "ab/cd/.upload-link"));

  // A directory not made yet holds nothing to remove.
  EXPECT_EQ(RemoveTemporaryFiles((root / "missing").string()).value_or(99), 0u);
  fs::remove_all(tmpl);
}

// A stream that fails after its first bytes, as a client that disconnects would.
class FailingReader : public base::http::BodyReader {
 public:
  // The first call delivers one byte, so Persist has already written to its temporary file when
  // the second call fails.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return base::Fail("connection reset");
    sent_ = true;
    buf[0] = 'x';
    return n > 0 ? 1 : 0;
  }

 private:
  bool sent_ = false;
};

// GoogleTest builds a new fixture for each test, so the directory starts empty and the file counts
// below are exact.
class FileStoreTest : public ::testing::Test {
 protected:
  AttachmentsDatabase db_;
  Store& store() { return *db_.attachments(); }
};

// The sizes cover no data, one short piece and many: 3 << 20 is 3145728 bytes, twelve times the
// 256 KiB copy buffer, so that content has to come together from at least twelve reads. The large
// case names no expected hash and is checked by size and content.
TEST_F(FileStoreTest, PersistWritesTheWholeContentUnderANewKeyWithItsHash) {
  struct Case {
    std::string name, filename, content, sha256;
  };
  const Case kCases[] = {
      {"empty", "empty.txt", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"text", "C:\\Users\\lin\\hello.txt", "hello",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"large", "dir/big.bin", std::string(3 << 20, 'z'), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Upload upload = MemoryUpload(c.filename, c.content);
    base::Result<StoredFile> stored = store().Persist(upload.filename, upload.content.get());
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->storage_key.size(), 32u);
    EXPECT_EQ(stored->storage_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stored->path, store().StoragePath(stored->storage_key).value_or(""));
    EXPECT_EQ(stored->size_bytes, static_cast<std::int64_t>(c.content.size()));
    if (!c.sha256.empty()) {
      EXPECT_EQ(stored->sha256, c.sha256);
    }
    EXPECT_EQ(AttachmentsDatabase::Slurp(stored->path), c.content);
    struct stat st;
    ASSERT_EQ(::stat(stored->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(stored->path).parent_path().c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. The folder's
    // mode is subject to it: a mask of 077 leaves 0700, while 022 leaves 0750 whole.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  }
  // Only the final files remain: no temporary file beside them.
  EXPECT_EQ(db_.Files().size(), std::size(kCases));
}

TEST_F(FileStoreTest, PersistRefusesMissingContentOrBlankNameAndWritesNothing) {
  struct Case {
    std::string name, filename;
    bool content;
  };
  const Case kCases[] = {
      {"no content", "a.pdf", false},
      {"blank name", "   ", true},
      {"empty name", "", true},
      {"blank last element", "dir/  ", true},
      {"blank after a drive", "C:\\docs\\ ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Upload upload = MemoryUpload(c.filename, "data");
    base::Result<StoredFile> stored =
        store().Persist(upload.filename, c.content ? upload.content.get() : nullptr);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(base::Is(stored.error(), ErrInvalidInput)) << stored.error().Message();
  }
  EXPECT_TRUE(db_.Files().empty());
}

// The reader's message must come through with nothing added, and the temporary file that already
// held a byte must be gone.
TEST_F(FileStoreTest, PersistThatFailsWhileCopyingLeavesNoFile) {
  FailingReader reader;
  base::Result<StoredFile> stored = store().Persist("a.pdf", &reader);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Message(), "connection reset");
  EXPECT_TRUE(db_.Files().empty());
}

// Uploads do not share files even when their content is equal, so removing one cannot take away
// the other's.
TEST_F(FileStoreTest, TwoUploadsOfOneContentGetTheirOwnKeysAndFiles) {
  Upload first = MemoryUpload("a.pdf", "same");
  Upload second = MemoryUpload("a.pdf", "same");
  base::Result<StoredFile> a = store().Persist(first.filename, first.content.get());
  base::Result<StoredFile> b = store().Persist(second.filename, second.content.get());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->storage_key, b->storage_key);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->sha256, b->sha256);
  EXPECT_EQ(db_.Files().size(), 2u);
}

TEST_F(FileStoreTest, OpensAVersionOnlyWhileALiveQuoteReachesIt) {
  struct Case {
    std::string name;
    std::string change;  // SQL run on the attachment's only quote version ($1) and its case ($2)
    bool remove_file = false;
    bool opens;
  };
  // Each statement is run with both parameters, so it has to mention $1 and $2; a condition such
  // as $2::uuid IS NOT NULL does just that and gives the parameter a type. Voiding a quote version
  // leaves its attachment open to reading, while a deletion on the way to it, a detached link or a
  // missing file gives ErrNotFound.
  const Case kCases[] = {
      {"live", "", false, true},
      {"voided version",
       "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
       "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1 AND quote_case_id = $2",
       false, true},
      {"deleted case",
       "UPDATE quote_cases SET deleted_at = now(), deleted_by = created_by "
       "WHERE id = $2 AND $1::uuid IS NOT NULL",
       false, false},
      {"deleted version",
       "INSERT INTO quote_version_states (quote_version_id, deleted_at, deleted_by) "
       "SELECT $1, now(), saved_by FROM quote_versions WHERE id = $1 AND quote_case_id = $2",
       false, false},
      {"deleted attachment",
       "UPDATE attachments a SET deleted_at = now(), deleted_by = a.created_by "
       "FROM quote_version_attachments l WHERE l.attachment_id = a.id "
       "AND l.quote_version_id = $1 AND $2::uuid IS NOT NULL",
       false, false},
      {"detached link",
       "UPDATE quote_version_attachments SET detached_at = now(), detached_by = linked_by "
       "WHERE quote_version_id = $1 AND $2::uuid IS NOT NULL",
       false, false},
      {"file removed by hand", "", true, false},
  };
  const Uuid owner = db_.AddUser({});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each round gets its own case and quote version, so one round's change cannot reach the next;
    // only the owner is shared.
    const Uuid case_id = db_.AddCase(owner);
    const Uuid version = db_.AddVersion(case_id);
    base::Result<MutationResult> created = store().Create(
        db_.ctx(), owner, version, "key-" + c.name, MemoryUpload("plan.pdf", "%PDF-1.7"));
    ASSERT_TRUE(created) << created.error().Message();
    if (!c.change.empty()) db_.Exec(c.change, version, case_id);
    // The path is rebuilt from the key in the row, as OpenVersion does it. The row itself stays,
    // so only the disk differs.
    if (c.remove_file) {
      std::filesystem::remove(
          store().StoragePath(db_.StorageKey(created->attachment_version_id)).value_or(""));
    }
    base::Result<OpenedVersion> opened =
        store().OpenVersion(db_.ctx(), created->attachment_version_id);
    if (!c.opens) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(base::Is(opened.error(), ErrNotFound)) << opened.error().Message();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_TRUE(opened->file.valid());
    EXPECT_EQ(opened->version.id, created->attachment_version_id);
    EXPECT_EQ(opened->version.original_filename, "plan.pdf");
    // The content "%PDF-1.7" is 8 bytes long.
    EXPECT_EQ(opened->version.size_bytes, 8);
  }
  base::Result<OpenedVersion> unknown = store().OpenVersion(db_.ctx(), base::uuid::NewV4());
  EXPECT_TRUE(!unknown && base::Is(unknown.error(), ErrNotFound));
}

// OpenVersion looks for a live link to the attachment, not to the version asked for, so version 1
// stays reachable after CreateVersion adds another to the same attachment.
TEST_F(FileStoreTest, AnOlderVersionOpensThroughALinkToANewerOne) {
  const Uuid owner = db_.AddUser({});
  const Uuid version = db_.AddVersion(db_.AddCase(owner));
  base::Result<MutationResult> first =
      store().Create(db_.ctx(), owner, version, "k1", MemoryUpload("a.txt", "one"));
  ASSERT_TRUE(first);
  base::Result<MutationResult> second = store().CreateVersion(
      db_.ctx(), owner, version, first->attachment_id, "k2", MemoryUpload("a.txt", "two"));
  ASSERT_TRUE(second) << second.error().Message();
  base::Result<OpenedVersion> opened = store().OpenVersion(db_.ctx(), first->attachment_version_id);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->version.version_no, 1);
}

}  // namespace
}  // namespace attachments
