/*
 * Checks where markers are looked for and how the readers judge what they find, using real files.
 * The kMarkers table lets the same cases run against all four readers, each with its own suffix
 * and error. The fixture moves the process into a fresh temporary folder, because relative
 * attachment directories are resolved against the working directory.
 */
#include "platform/machinetransfer/markers/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::machinetransfer::markers {
namespace {

namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();

// The working directory belongs to the whole process, so these tests cannot share a process with
// others running at the same time that depend on it.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/transfer-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolved, so that the expected paths match what getcwd reports.
    dir_ = fs::canonical(tmpl).string();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored first, so that the process is not left standing in a deleted
    // folder.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(TransferTest, MarkerPathBesideTheAttachmentDirectory) {
  struct Case {
    std::string attachment_dir;
    std::string want;
  };
  // The first five inputs are spellings of one directory and must give one path. None of the
  // folders exists, which shows that the path is worked out from the text alone.
  const std::string quarantine = "/data/.attachments.varnestra-transfer-quarantine";
  const Case cases[] = {
      {"data/attachments", dir_ + quarantine},
      {"data/attachments/", dir_ + quarantine},
      {"./data//attachments/.", dir_ + quarantine},
      {"other/../data/attachments", dir_ + quarantine},
      {dir_ + "/data/attachments", dir_ + quarantine},
      {"/srv/files", "/srv/.files.varnestra-transfer-quarantine"},
      {"att", dir_ + "/.att.varnestra-transfer-quarantine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attachment_dir);
    auto got = MarkerPath(c.attachment_dir, kQuarantineSuffix);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(MarkerPath("data/attachments", kTargetBindingSuffix).value(),
            dir_ + "/data/.attachments.varnestra-transfer-target-binding");
}

using Reader = base::Result<bool> (*)(const base::Context&, std::string_view);

// Ties a reader to the suffix it must look for and the error it must return when something other
// than a regular file has that name.
struct Marker {
  const char* name;
  Reader read;
  std::string_view suffix;
  const base::Error* invalid;
  const char* invalid_text;
};

const Marker kMarkers[] = {
    {"quarantine", &Active, kQuarantineSuffix, &kInvalidQuarantineMarker,
     "invalid transfer quarantine marker"},
    {"source freeze", &SourceFrozen, kSourceFreezeSuffix, &kInvalidSourceFreezeMarker,
     "invalid source freeze marker"},
    {"source retired", &SourceRetired, kSourceRetiredSuffix, &kInvalidSourceRetiredMarker,
     "invalid source retired marker"},
    {"target binding", &TargetBound, kTargetBindingSuffix, &kInvalidTargetBinding,
     "invalid target transfer binding"},
};

// The three outcomes of a look-up that itself succeeds: false, true, or the marker's own error.
enum class Want { kAbsent, kPresent, kInvalid };

TEST_F(TransferTest, ReadersJudgeTheKindOfFile) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    Want want;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, Want::kAbsent},
      {"empty file", [](const std::string& p) { std::ofstream(p).flush(); }, Want::kPresent},
      {"file with content", [](const std::string& p) { std::ofstream(p) << "{\"any\":1}"; },
       Want::kPresent},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, Want::kInvalid},
      {"symlink to a regular file",
       [](const std::string& p) {
         // The link's target is a real regular file, so a reader that followed links would report
         // the marker as present. The reader must judge the link itself.
         std::ofstream(p + ".target").flush();
         fs::create_symlink(p + ".target", p);
       },
       Want::kInvalid},
      {"dangling symlink", [](const std::string& p) { fs::create_symlink(p + ".gone", p); },
       Want::kInvalid},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Want::kInvalid},
  };
  fs::create_directories("data/attachments");
  for (const Marker& m : kMarkers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.what);
      // The attachment folder is given as a relative path here and to the reader, so both resolve
      // it against the fixture's folder.
      const std::string path = MarkerPath("data/attachments", m.suffix).value();
      c.make(path);
      auto got = m.read(kCtx, "data/attachments");
      switch (c.want) {
        case Want::kAbsent:
          ASSERT_TRUE(got.has_value()) << got.error().Message();
          EXPECT_FALSE(*got);
          break;
        case Want::kPresent:
          ASSERT_TRUE(got.has_value()) << got.error().Message();
          EXPECT_TRUE(*got);
          break;
        case Want::kInvalid:
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(base::Is(got.error(), *m.invalid));
          EXPECT_EQ(got.error().Message(), m.invalid_text);
          break;
      }
      // Cleans up for the next case, which uses the same name. Removing a symlink leaves its
      // target behind, so that file is removed separately; a path that was never made is no error.
      fs::remove_all(path);
      fs::remove_all(path + ".target");
    }
  }
}

TEST_F(TransferTest, OnlyItsOwnMarkerCounts) {
  fs::create_directories("data/attachments");
  // Only the freeze marker exists, so exactly one row of the table may read true; a reader wired
  // to the wrong suffix would show up here.
  std::ofstream(MarkerPath("data/attachments", kSourceFreezeSuffix).value()).flush();
  for (const Marker& m : kMarkers) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.read(kCtx, "data/attachments").value(), m.suffix == kSourceFreezeSuffix);
  }
}

TEST_F(TransferTest, MissingParentIsAbsentButAFailedLookupIsAnError) {
  for (const Marker& m : kMarkers) {
    SCOPED_TRACE(m.name);
    // With no parent folder there can be no marker, so this is a plain false and not an error.
    auto missing = m.read(kCtx, "no/such/folder/attachments");
    ASSERT_TRUE(missing.has_value()) << missing.error().Message();
    EXPECT_FALSE(*missing);
  }
  // A regular file where the parent folder should be: lstat fails with ENOTDIR, which is not
  // "not there" and must not read as absent.
  std::ofstream("plain").flush();
  for (const Marker& m : kMarkers) {
    SCOPED_TRACE(m.name);
    auto got = m.read(kCtx, "plain/attachments");
    ASSERT_FALSE(got.has_value());
    // The marker's own error would claim that something of the wrong kind was found, whereas here
    // nothing could be examined.
    EXPECT_FALSE(base::Is(got.error(), *m.invalid));
    // The message must name the resolved path, so that an operator can see which look-up failed.
    // The check stops at ".attachments" because the suffix differs from row to row.
    EXPECT_NE(got.error().Message().find("lstat " + dir_ + "/plain/.attachments"),
              std::string::npos)
        << got.error().Message();
  }
}

}  // namespace
}  // namespace platform::machinetransfer::markers
