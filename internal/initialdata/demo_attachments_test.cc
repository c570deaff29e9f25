/*
 * Runs the writing, reuse and removal of the demonstration documents against real scratch folders,
 * with no database involved. The tests that write first leave the store empty or put something at
 * a fixture's final path, then call the writer and check the result, the exact error text and what
 * remains in the folder. A base::Error is true when it holds a failure, while a base::Result is
 * true when it holds a value, so EXPECT_FALSE on a removal means that the removal succeeded.
 */
#include "internal/initialdata/demo_attachments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/crypto/sha2.h"
#include "base/fsutil/files.h"
#include "internal/initialdata/initialdata.h"
#include "internal/initialdata/initialdata_testing.h"

namespace initialdata {
namespace {

using testing::ScratchDir;

// The two folder levels are fixed text, which holds for the present keys. A fixture stored in
// other folders would need a change here and in the listings of "/00/00" below.
std::string FixturePath(const std::string& root, const demoAttachmentFixture& f) {
  return root + "/00/00/" + std::string(f.storageKey);
}

// The error_code form keeps a missing folder from throwing, so an empty list means either an empty
// folder or none. Directory order is unspecified, hence the sort before lists are compared.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DemoAttachmentFiles, FixturesAreThreeDistinctPdfDocuments) {
  const auto fixtures = demoAttachmentFixtures();
  ASSERT_EQ(fixtures.size(), 3u);
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.storageKey);
    EXPECT_EQ(f.content.rfind("%PDF-1.4\n", 0), 0u);
    EXPECT_NE(f.content.find("%%EOF"), std::string_view::npos);
    // Dropping the hyphens turns the 36 characters of 00000000-0000-4024-8000-000000010201 into
    // the 32-digit key 00000000000040248000000000010201.
    std::string key(f.versionID);
    std::erase(key, '-');
    EXPECT_EQ(f.storageKey, key);
    EXPECT_EQ(std::string(f.filename), std::string(f.displayName) + ".pdf");
  }
  EXPECT_NE(fixtures[0].content, fixtures[1].content);
  EXPECT_NE(fixtures[1].content, fixtures[2].content);
}

TEST(DemoAttachmentFiles, ABlankRootTouchesNothing) {
  // Three blanks count as no root, so the root has to be trimmed before it is tested for
  // emptiness.
  auto got = writeDemoAttachmentFiles("   ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "attachment root is required");
}

TEST(DemoAttachmentFiles, AnEmptyStoreGetsTheThreeFilesAndNoTemporaryNames) {
  ScratchDir dir;
  // The blanks around the root and its trailing slash must not reach the stored paths, which are
  // compared below with paths built from the plain root.
  auto got = writeDemoAttachmentFiles("  " + dir.path() + "/ ");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = demoAttachmentFixtures()[i];
    const auto& s = (*got)[i];
    EXPECT_TRUE(s.created);
    EXPECT_EQ(s.path, FixturePath(dir.path(), f));
    EXPECT_EQ(s.size, static_cast<std::int64_t>(f.content.size()));
    EXPECT_EQ(s.sha256, base::crypto::Sha256Hex(f.content));
    // Size and hash above could come from the fixture alone; reading the file back shows that the
    // bytes really reached the disk.
    EXPECT_EQ(base::fsutil::ReadFileCapped(s.path, 1 << 20).value(), f.content);
  }
  EXPECT_EQ(Names(dir.path() + "/00/00"),
            (std::vector<std::string>{"00000000000040248000000000010201",
                                      "00000000000040248000000000010202",
                                      "00000000000040248000000000010203"}));
  // Removal takes what the call created, once; a second removal finds nothing to complain of.
  EXPECT_FALSE(removeDemoAttachmentFiles(*got));
  EXPECT_TRUE(Names(dir.path() + "/00/00").empty());
  EXPECT_FALSE(removeDemoAttachmentFiles(*got));
}

TEST(DemoAttachmentFiles, AnIdenticalLeftoverIsReusedAndNeverRemoved) {
  ScratchDir dir;
  const auto& first = demoAttachmentFixtures()[0];
  testing::PutFile(FixturePath(dir.path(), first), first.content);
  auto got = writeDemoAttachmentFiles(dir.path());
  ASSERT_TRUE(got) << got.error().Message();
  // Equal bytes make the leftover usable, but created stays false, and that flag is what protects
  // it from the removal below.
  EXPECT_FALSE((*got)[0].created);
  EXPECT_TRUE((*got)[1].created);
  EXPECT_TRUE((*got)[2].created);
  EXPECT_FALSE(removeDemoAttachmentFiles(*got));
  EXPECT_EQ(Names(dir.path() + "/00/00"),
            std::vector<std::string>{"00000000000040248000000000010201"});
}

TEST(DemoAttachmentFiles, ADifferentLeftoverStopsEverythingAndStays) {
  ScratchDir dir;
  // The second fixture is the one spoiled, so that the first has already been written when the
  // call fails and its removal can be observed.
  const auto& second = demoAttachmentFixtures()[1];
  const std::string path = FixturePath(dir.path(), second);
  testing::PutFile(path, "not the document");
  auto got = writeDemoAttachmentFiles(dir.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrAttachmentResidueMismatch));
  // "not the document" is 16 bytes long, hence size 16; the message gives both size and hash,
  // found and wanted.
  EXPECT_EQ(got.error().Message(), "demo attachment residue does not match fixture at \"" + path +
                                       "\": size 16 want " + std::to_string(second.content.size()) +
                                       ", sha256 " + base::crypto::Sha256Hex("not the document") +
                                       " want " + base::crypto::Sha256Hex(second.content));
  // The first file, written by this call, is gone again; the stranger's file is untouched.
  EXPECT_EQ(Names(dir.path() + "/00/00"),
            std::vector<std::string>{"00000000000040248000000000010202"});
  EXPECT_EQ(base::fsutil::ReadFileCapped(path, 100).value(), "not the document");
}

TEST(DemoAttachmentFiles, ADirectoryAtTheKeyIsNotAFile) {
  ScratchDir dir;
  const auto& first = demoAttachmentFixtures()[0];
  const std::string path = FixturePath(dir.path(), first);
  // The key itself becomes a folder here, not just its parents.
  std::filesystem::create_directories(path);
  auto got = writeDemoAttachmentFile(dir.path(), first);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrAttachmentResidueMismatch));
  // Neither size nor hash is in the message, since the kind of file already decides the refusal.
  EXPECT_EQ(got.error().Message(), "demo attachment residue does not match fixture at \"" + path +
                                       "\": file is not regular");
}

// A FIFO at the key is refused as a folder is, without waiting for a writer that never comes.
// The write runs apart and the test plays the writer after a generous bound, so a write that
// waits fails the test instead of holding it.
TEST(DemoAttachmentFiles, AFifoAtTheKeyIsNotAFileAndHoldsNothing) {
  ScratchDir dir;
  const auto& first = demoAttachmentFixtures()[0];
  const std::string path = FixturePath(dir.path(), first);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The async policy forces a thread of its own. A deferred call would run only inside get(), and
  // the timed wait would then bound nothing.
  auto writing =
      std::async(std::launch::async, [&] { return writeDemoAttachmentFile(dir.path(), first); });
  if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the write waited on the FIFO";
    // Opening the write end releases a reader blocked in open. O_NONBLOCK makes this open fail
    // when there is no reader, where a plain open would block the test.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto got = writing.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrAttachmentResidueMismatch)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "demo attachment residue does not match fixture at \"" + path +
                                       "\": file is not regular");
}

TEST(DemoAttachmentFiles, FoldersAreCreatedForTheOwnerAndGroupOnly) {
  ScratchDir dir;
  // With no umask the folder shows exactly the mode asked for; under 022 a request for 0777 would
  // appear as 0755. The mask belongs to the whole process, so it is put back before any assertion
  // can leave the test.
  const mode_t old = ::umask(0);
  auto got = writeDemoAttachmentFile(dir.path(), demoAttachmentFixtures()[0]);
  ::umask(old);
  ASSERT_TRUE(got) << got.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/00/00").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace initialdata
