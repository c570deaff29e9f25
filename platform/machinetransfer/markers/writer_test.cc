/*
 * Exercises the marker writers against a real temporary folder. Each test gets a fresh root
 * holding an empty attachments directory; the markers appear beside that directory under a dotted
 * name, and Entries lists what else lies in the root, so a forgotten temporary file breaks the
 * comparisons. Checks on a returned error read inverted: an Error that converts to true is a
 * failure, so ASSERT_FALSE means success.
 */
#include "platform/machinetransfer/markers/writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::markers {
namespace {

namespace fs = std::filesystem;

class MarkerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/marker-writer-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    attachments_ = root_ + "/attachments";
    fs::create_directory(attachments_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Read(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a missing marker shows up as a
    // content mismatch.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Everything in the parent folder but the attachment directory, so leftovers show.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename() != "attachments") out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the vector comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  std::string attachments_;
};

TEST_F(MarkerWriterTest, EnterWritesOnceAndKeepsTheFirstContent) {
  ASSERT_FALSE(Enter(attachments_));
  const std::string marker = root_ + "/.attachments.varnestra-transfer-quarantine";
  EXPECT_EQ(Read(marker), "quarantined\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, including set-id and sticky, so
  // 0600 has to match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second writer finds the marker and succeeds without touching it.
  { std::ofstream(marker, std::ios::trunc) << "first"; }
  EXPECT_FALSE(Enter(attachments_));
  EXPECT_EQ(Read(marker), "first");
  EXPECT_EQ(Entries(), std::vector<std::string>{".attachments.varnestra-transfer-quarantine"});
}

TEST_F(MarkerWriterTest, SomethingElseAtTheMarkerNameIsTheReadersError) {
  // A directory makes the link fail with EEXIST, which sends WriteIdempotent to the reader; the
  // reader's error must come through in place of kMarkerExists.
  fs::create_directory(root_ + "/.attachments.varnestra-transfer-quarantine");
  fs::create_directory(root_ + "/.attachments.varnestra-transfer-source-freeze");
  EXPECT_TRUE(base::Is(Enter(attachments_), kInvalidQuarantineMarker));
  EXPECT_TRUE(base::Is(FreezeSource(attachments_), kInvalidSourceFreezeMarker));
  // Nothing but the two folders: no temporary file was left behind.
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(MarkerWriterTest, FreezeSourceRefusesARetiredSource) {
  ASSERT_FALSE(PersistRetired(attachments_, SourceBinding{"t", "i", "d", "e", "p", "n"}));
  base::Error err = FreezeSource(attachments_);
  EXPECT_TRUE(base::Is(err, kRetiredSourceCannotFreeze)) << err.Message();
  EXPECT_EQ(Entries(), std::vector<std::string>{".attachments.varnestra-transfer-source-retired"});
}

TEST_F(MarkerWriterTest, FreezeSourceIsIdempotent) {
  ASSERT_FALSE(FreezeSource(attachments_));
  // The second call meets the marker from the first and succeeds through the SourceFrozen reader.
  ASSERT_FALSE(FreezeSource(attachments_));
  EXPECT_EQ(Read(root_ + "/.attachments.varnestra-transfer-source-freeze"), "frozen\n");
}

TEST_F(MarkerWriterTest, PersistRetiredComparesTheStoredBinding) {
  const SourceBinding first{"transfer-1", "inst", "digest", "enc", "proof", "nonce"};
  ASSERT_FALSE(PersistRetired(attachments_, first));
  EXPECT_EQ(Read(root_ + "/.attachments.varnestra-transfer-source-retired"),
            R"({"transferId":"transfer-1","installationId":"inst","backupDigest":"digest",)"
            R"("targetEncryptionPublicKey":"enc","targetProofPublicKey":"proof",)"
            R"("proofNonce":"nonce"})");
  EXPECT_FALSE(PersistRetired(attachments_, first));
  SourceBinding other = first;
  other.ProofNonce = "nonce2";
  // The new JSON is one byte longer than the stored one, so the file fits the cap and fails on the
  // comparison.
  EXPECT_TRUE(base::Is(PersistRetired(attachments_, other), kRetiredForAnotherTransfer));
  other.ProofNonce = "";
  // Without the five letters of "nonce" the new JSON has L - 5 bytes against L stored. The read is
  // capped at L - 4, so this case reaches the kFileTooLarge branch.
  EXPECT_TRUE(base::Is(PersistRetired(attachments_, other), kRetiredForAnotherTransfer));
}

TEST_F(MarkerWriterTest, WriteAtomicSourceMarkerNeverReplaces) {
  const std::string path = root_ + "/marker";
  ASSERT_FALSE(WriteAtomicSourceMarker(path, "one"));
  base::Error err = WriteAtomicSourceMarker(path, "two");
  EXPECT_TRUE(base::Is(err, kMarkerExists)) << err.Message();
  EXPECT_EQ(Read(path), "one");
  EXPECT_EQ(Entries(), std::vector<std::string>{"marker"});
}

TEST_F(MarkerWriterTest, AFailedWriteLeavesNothing) {
  // A missing folder fails at the temporary file; nothing appears anywhere.
  base::Error err = WriteAtomicSourceMarker(root_ + "/missing/marker", "x");
  EXPECT_TRUE(err);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(MarkerWriterTest, RemoveMarker) {
  // Nothing is there yet: removing an absent marker counts as success.
  EXPECT_FALSE(RemoveMarker(attachments_, kSourceFreezeSuffix));
  ASSERT_FALSE(FreezeSource(attachments_));
  EXPECT_FALSE(RemoveMarker(attachments_, kSourceFreezeSuffix));
  EXPECT_TRUE(Entries().empty());
  fs::create_directory(root_ + "/.attachments.varnestra-transfer-source-binding");
  EXPECT_TRUE(base::Is(RemoveMarker(attachments_, kSourceBindingSuffix), kInvalidSourceMarker));
}

}  // namespace
}  // namespace platform::machinetransfer::markers
