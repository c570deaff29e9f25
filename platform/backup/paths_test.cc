// The pure parts of backups: manifest bytes, path rules, tool URLs, owner-only files and the
// device-key format.
#include "platform/backup/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/encoding/base64.h"
#include "platform/backup/backup.h"
#include "platform/backup/exchange_keys.h"
#include "platform/backup/manifest.h"
#include "platform/backup/parallel.h"
#include "platform/backup/private_files.h"
#include "platform/backup/tools.h"

namespace platform::backup {
namespace {

namespace fs = std::filesystem;

TEST(ManifestTest, EncodesMembersInOrderWithTwoSpaceIndentAndNoTrailingNewline) {
  Manifest m;
  m.Version = "varnestra-backup/v1";
  m.CreatedAt = base::Time::FromUnixMicros(1'765'000'000'123'400);
  m.DatabaseSnapshotAt = base::Time::FromUnixSeconds(1'765'000'001);
  m.MigrationVersion = 91;
  m.DatabaseDump = {"database.dump", 10, std::string(64, 'a')};
  m.BusinessFingerprint =
      schema::platformdb::Fingerprint{{"\"public\".\"t\"", {2, std::string(64, 'b')}}};
  const std::string want = R"({
  "version": "varnestra-backup/v1",
  "createdAt": "2025-12-06T05:46:40.1234Z",
  "databaseSnapshotAt": "2025-12-06T05:46:41Z",
  "migrationVersion": 91,
  "databaseDump": {
    "path": "database.dump",
    "size": 10,
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  },
  "attachments": [],
  "businessFingerprint": {
    "\"public\".\"t\"": {
      "count": 2,
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    }
  }
})";
  EXPECT_EQ(EncodeManifest(m), want);
  auto back = DecodeManifest(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
  EXPECT_EQ(back->DatabaseDump, m.DatabaseDump);
  EXPECT_EQ(back->BusinessFingerprint, m.BusinessFingerprint);
  EXPECT_FALSE(back->ProductExchangeKey);
}

TEST(ManifestTest, DecodingIsLenientButTypesMatter) {
  auto m = DecodeManifest(R"({"version":"v","extra":[1],"businessFingerprint":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "v");
  EXPECT_FALSE(m->BusinessFingerprint);
  auto empty = DecodeManifest(R"({"businessFingerprint":{}})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->BusinessFingerprint);
  EXPECT_TRUE(empty->BusinessFingerprint->empty());
  EXPECT_FALSE(DecodeManifest(R"({"migrationVersion":"7"})"));
}

TEST(BackupPathTest, StaysInsideTheRoot) {
  struct Case {
    std::string relative;
    std::string want;  // the joined path, or the error
  };
  const std::vector<Case> cases = {
      {"database.dump", "/b/database.dump"},
      {"attachments/ab/cd/abcd", "/b/attachments/ab/cd/abcd"},
      {"a//b/./c", "/b/a/b/c"},
      {"../x", R"(invalid backup path "../x")"},
      {"..", R"(invalid backup path "..")"},
      {"a/../../x", R"(invalid backup path "a/../../x")"},
      {".", R"(invalid backup path ".")"},
      {"/etc/passwd", R"(invalid backup path "/etc/passwd")"},
      {"a/..", R"(invalid backup path "a/..")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = BackupPath("/b", c.relative);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST(AttachmentStoragePathTest, SplitsTheKey) {
  struct Case {
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdef", "ab/cd/abcdef"},
      {"abcd", "ab/cd/abcd"},
      {"abc", R"(invalid attachment storage key "abc")"},
      {"ab/cdef", R"(invalid attachment storage key "ab/cdef")"},
      {"ab\\cdef", R"(invalid attachment storage key "ab\\cdef")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = AttachmentStoragePath(c.key);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST(DatabaseToolURLTest, TakesThePasswordOut) {
  struct Case {
    std::string url, want_url, want_password;
  };
  const std::vector<Case> cases = {
      {"postgresql://u:p%40ss@127.0.0.1:5432/db?sslmode=disable",
       "postgresql://u@127.0.0.1:5432/db?sslmode=disable", "p@ss"},
      {"POSTGRES://u@h/db", "POSTGRES://u@h/db", ""},
      {"postgres://h/db", "postgres://h/db", ""},
      {"postgres://:secret@h/db", "postgres://h/db", "secret"},
      {"mysql://u:p@h/db", "DATABASE_URL must be a PostgreSQL URL", ""},
      {"host=h password=x", "DATABASE_URL must be a PostgreSQL URL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = DatabaseToolURL(c.url);
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want_url);
      continue;
    }
    EXPECT_EQ(got->first, c.want_url);
    EXPECT_EQ(got->second, c.want_password);
  }
}

TEST(DatabaseToolURLTest, EnvironmentCarriesExactlyOnePassword) {
  EXPECT_EQ(EnvironmentWithPassword({"A=1", "PGPASSWORD=old", "B=2", "PGPASSWORD="}, ""),
            (std::vector<std::string>{"A=1", "B=2", "PGPASSWORD="}));
}

TEST(ValidateAttachmentSnapshotTest, OneFilePerRow) {
  const std::string sha(64, 'a');
  const std::vector<DatabaseAttachment> rows = {{"abcd1", 3, sha}, {"efgh2", 4, sha}};
  const FileRecord r1{"attachments/ab/cd/abcd1", 3, sha};
  const FileRecord r2{"attachments/ef/gh/efgh2", 4, sha};
  const FileRecord extra{"attachments/zz/zz/zzzz", 1, sha};
  EXPECT_FALSE(ValidateAttachmentSnapshot(rows, {r1, r2}));
  EXPECT_EQ(ValidateAttachmentSnapshot(rows, {r1, r2, extra}).Message(),
            "attachment file count = 3, database count = 2");
  FileRecord changed = r2;
  changed.Size = 5;
  EXPECT_EQ(ValidateAttachmentSnapshot(rows, {r1, changed}).Message(),
            "attachment file does not match database: efgh2");
}

class OwnerOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/owner-only-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(OwnerOnlyTest, ModesLinksAndTypes) {
  const std::string folder = dir_ + "/private";
  ASSERT_FALSE(CreatePrivateDirectory(folder));
  EXPECT_TRUE(base::Is(CreatePrivateDirectory(folder), kAlreadyExists));
  EXPECT_FALSE(MakePrivateDirectory(folder));

  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  EXPECT_TRUE(base::Is(VerifyPrivatePath(folder, true), kNotPrivate));
  EXPECT_TRUE(base::Is(MakePrivateDirectory(folder), kNotPrivate));
  EXPECT_FALSE(ProtectPrivateDirectory(folder));

  const std::string file = folder + "/secret";
  ASSERT_FALSE(WritePrivateFile(file, "bytes"));
  EXPECT_TRUE(base::Is(WritePrivateFile(file, "other"), kAlreadyExists));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "bytes");
  EXPECT_FALSE(VerifyPrivatePath(file, false));
  EXPECT_TRUE(base::Is(VerifyPrivatePath(file, true), kUnexpectedFileType));
  EXPECT_TRUE(base::Is(MakePrivateDirectory(file), kUnexpectedFileType));

  fs::create_directory_symlink(folder, dir_ + "/link");
  EXPECT_TRUE(base::Is(VerifyPrivatePath(dir_ + "/link", true), kReparsePoint));
  EXPECT_TRUE(base::Is(UnlinkedPath(dir_ + "/link/secret"), kReparsePoint));
  EXPECT_FALSE(UnlinkedPath(file));
  EXPECT_TRUE(base::Is(UnlinkedPath(dir_ + "/missing"), base::fsutil::kNotExist));
}

std::string KeyJson(std::string_view noise = "", std::string_view extra = "") {
  const std::string seed = base::encoding::Base64Encode(std::string(32, '\x01'));
  const std::string key =
      noise.empty() ? base::encoding::Base64Encode(std::string(32, '\x02')) : std::string(noise);
  return R"({"format":"tarnvik-product-device-keys/v1","signingSeed":")" + seed +
         R"(","noisePrivateKey":")" + key + "\"" + std::string(extra) + "}";
}

TEST_F(OwnerOnlyTest, AttachmentCopiesStopWhenTheirContextEnds) {
  fs::create_directories(dir_ + "/store/ab/cd");
  std::ofstream(dir_ + "/store/ab/cd/abcd") << "x";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto running = CopyAttachmentsUntilDone(ctx, dir_ + "/store", dir_ + "/one");
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(running->size(), 1U);
  cancel();
  auto stopped = CopyAttachmentsUntilDone(ctx, dir_ + "/store", dir_ + "/two");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::kCanceled));
  EXPECT_FALSE(fs::exists(dir_ + "/two/ab"));
}

TEST(ValidateExchangeKeyTest, OnlyTheExactForm) {
  const std::string zero = base::encoding::Base64Encode(std::string(32, '\0'));
  const std::string short_key = base::encoding::Base64Encode(std::string(31, '\x02'));
  std::string padded = KeyJson();
  padded.insert(1, std::string(2049 - padded.size(), ' '));
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"valid", KeyJson(), true},
      {"fourth member", KeyJson("", R"(,"x":1)"), false},
      {"repeated member", KeyJson("", R"(,"format":"tarnvik-product-device-keys/v1")"), false},
      {"zero noise key", KeyJson(zero), false},
      {"short noise key", KeyJson(short_key), false},
      {"trailing data", KeyJson() + "x", false},
      {"2049 bytes", padded, false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateExchangeKey(c.bytes);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, kInvalidDeviceKeys)) << err.Message();
    }
  }
}

TEST(ValidateExchangeRecordTest, PathSizeAndDigest) {
  const std::string hex(64, 'c');
  const std::string good_path = "product-exchange/" + hex + "/device-keys.json";
  struct Case {
    std::string name;
    FileRecord record;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"valid", {good_path, 200, hex}, true},
      {"upper-case folder",
       {"product-exchange/" + std::string(64, 'C') + "/device-keys.json", 200, hex},
       false},
      {"other file", {"product-exchange/" + hex + "/other.json", 200, hex}, false},
      {"empty", {good_path, 0, hex}, false},
      {"too large", {good_path, 2049, hex}, false},
      {"bad digest", {good_path, 200, "x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!ValidateExchangeRecord(c.record), c.ok);
  }
  EXPECT_FALSE(ValidateExchangeRecord(std::nullopt));
}

TEST(ForEachInOrderTest, ReportsTheLowestFailureWhateverFinishesFirst) {
  // Index 2 fails only after index 5 has failed, so the failures arrive out of order.
  std::mutex mu;
  std::condition_variable cv;
  bool five_failed = false;
  std::atomic<int> ran{0};
  base::Error err = ForEachInOrder(
      8,
      [&](std::size_t i) -> base::Error {
        ++ran;
        if (i == 5) {
          std::lock_guard lock(mu);
          five_failed = true;
          cv.notify_all();
          return base::Error("five");
        }
        if (i == 2) {
          std::unique_lock lock(mu);
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return five_failed; });
          return base::Error("two");
        }
        return {};
      },
      4);
  EXPECT_EQ(err.Message(), "two");
  EXPECT_GE(ran.load(), 6);

  struct Case {
    std::size_t count;
    unsigned workers;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{100, 1}, Case{100, 7}}) {
    SCOPED_TRACE(c.count);
    std::atomic<std::size_t> seen{0};
    auto count_one = [&](std::size_t) -> base::Error {
      ++seen;
      return {};
    };
    EXPECT_FALSE(ForEachInOrder(c.count, count_one, c.workers));
    EXPECT_EQ(seen.load(), c.count);
  }
}

}  // namespace
}  // namespace platform::backup
