// Create, Verify and Restore end to end against the test PostgreSQL, with the real pg_dump and
// pg_restore.
#include "platform/backup/backup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/pg/pool.h"
#include "platform/backup/exchange_keys.h"
#include "platform/backup/transfer_checks.h"
#include "tests/database/test_database.h"

namespace platform::backup {
namespace {

namespace fs = std::filesystem;

const base::Context kBackupCtx = base::Context::Background();
// Port 1 on loopback refuses at once: a stopped server.
constexpr char kStoppedHealth[] = "http://127.0.0.1:1/health/live";
// SetUp inserts this user before anything else, and the attachment rows name it in created_by.
const std::string kUserID = "00000000-0000-4000-8000-000000000001";
// The binding row and the device key folder share this id. The folder name is the SHA-256 hex of
// this exact text, so the two uses have to change together.
const std::string kInstallation = "5b0a1f4e-1d2c-4e3b-9a8f-7c6d5e4f3a2b";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch rather than as an error of its own.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces existing content. The stream is a temporary, so it is
// flushed and closed before the function returns and the next call sees all the bytes.
void WriteAll(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Answers every request with 404, as a running server answers an unknown path.
class NotFoundServer {
 public:
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back for url(). The
  // socket is listening before the thread starts, so a probe that connects at once is queued
  // instead of refused.
  NotFoundServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serves a single connection and then ends, so one object gives one answer. The request is
    // read but not parsed, because the reply is the same for any path.
    thread_ = std::thread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)::read(conn, buf, sizeof buf);
      const std::string answer =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(conn, answer.data(), answer.size());
      ::close(conn);
    });
  }
  // On Linux, shutting down the listening socket makes a blocked accept return an error, so the
  // join ends even when no probe ever came. Joining first would hang in that case.
  ~NotFoundServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health/live"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/backup-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves symbolic links in the temporary path, because the tests compare full paths and
    // messages built from dir_ with what Create returns.
    dir_ = fs::canonical(tmpl).string();
    data_ = dir_ + "/data";
    attachments_ = data_ + "/attachments";
    fs::create_directories(attachments_);
    source_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(source_);
    ASSERT_TRUE(source_->pool().Exec(
        kBackupCtx,
        "INSERT INTO local_users (id, external_subject, display_name, local_role, created_at, "
        "updated_at) VALUES ($1, 'subject-1', 'Owner', 'ADMIN', now(), now())",
        kUserID));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One attachment row and its stored file.
  void AddAttachment(const std::string& id, const std::string& key, std::string_view content) {
    ASSERT_TRUE(
        source_->pool().Exec(kBackupCtx,
                             "INSERT INTO attachments (id, display_name, created_at, created_by) "
                             "VALUES ($1, 'file', now(), $2)",
                             id, kUserID));
    ASSERT_TRUE(source_->pool().Exec(
        kBackupCtx,
        "INSERT INTO attachment_versions (id, attachment_id, version_no, storage_key, "
        "original_filename, mime_type, size_bytes, sha256, created_at, created_by) "
        "VALUES ($1, $1, 1, $2, 'f.pdf', 'application/pdf', $3, $4, now(), $5)",
        id, key, static_cast<std::int64_t>(content.size()), base::crypto::Sha256Hex(content),
        kUserID));
    // The storage key decides the folder: "abcd0001" is stored as ab/cd/abcd0001. Keys need at
    // least four characters for two full folder names. The row above takes its size and digest
    // from the same content, so row and file agree until a test changes one of them.
    WriteAll(attachments_ + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key, content);
  }
  // The first file is 10 bytes long. The second, at 70000 bytes, is larger than 64 KiB (65536), so
  // a copy or hash working in blocks of up to that size has to handle more than one.
  void AddTwoAttachments() {
    AddAttachment("10000000-0000-4000-8000-000000000001", "abcd0001", "first file");
    AddAttachment("10000000-0000-4000-8000-000000000002", "efgh0002", std::string(70000, 'x'));
  }
  void Bind() {
    ASSERT_TRUE(source_->pool().Exec(
        kBackupCtx,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES ($1, gen_random_uuid(), 'Org', "
        "'host.example', 'ACTIVE', now(), now())",
        kInstallation));
  }
  // The installation is a parameter so that a test can add a pairing that does not belong to the
  // bound one. expires_at is now(), so the pairing has run out by the time Create reads it, and
  // the tests expect it to count all the same.
  void Pair(const std::string& installation) {
    ASSERT_TRUE(source_->pool().Exec(
        kBackupCtx,
        "INSERT INTO execution_exchange_device_pairings (installation_id, organization_id, "
        "pairing_id, user_code, expires_at) VALUES ($1, gen_random_uuid(), gen_random_uuid(), "
        "'code', now())",
        installation));
  }
  // The server's device folder and key file, owner-only.
  std::string WriteDeviceKeys(const std::string& parent) {
    const std::string hex = base::crypto::Sha256Hex(kInstallation);
    const std::string folder = parent + "/product-exchange/" + hex;
    fs::create_directories(folder);
    // create_directories follows the umask, which commonly leaves read access for group and
    // others. Key material open to others is refused, so both folders and later the file are
    // narrowed to the owner.
    fs::permissions(parent + "/product-exchange", fs::perms::owner_all);
    fs::permissions(folder, fs::perms::owner_all);
    // The content is fixed, so repeated calls write identical bytes; they are returned for
    // comparing size, digest and restored copy.
    const std::string bytes = R"({"format":"tarnvik-product-device-keys/v1","signingSeed":")" +
                              base::encoding::Base64Encode(std::string(32, '\x07')) +
                              R"(","noisePrivateKey":")" +
                              base::encoding::Base64Encode(std::string(32, '\x09')) + "\"}";
    WriteAll(folder + "/device-keys.json", bytes);
    fs::permissions(folder + "/device-keys.json", fs::perms::owner_read | fs::perms::owner_write);
    return bytes;
  }

  CreateOptions Options(std::string health = kStoppedHealth) {
    CreateOptions o;
    o.DatabaseURL = source_->url();
    o.AttachmentDir = attachments_;
    o.Destination = dir_ + "/backups";
    o.HealthURL = std::move(health);
    o.PGDumpPath = "pg_dump";
    // A fixed clock makes the backup's folder name predictable. This microsecond count falls at
    // 05:48:29.876543 UTC, which the folder name shows with nine decimals (.876543000) and the
    // manifest's createdAt with six.
    o.Now = base::timeutil::FixedClock(base::Time::FromUnixMicros(1'765'432'109'876'543));
    return o;
  }
  RestoreOptions Restoring(const std::string& backup, const std::string& url,
                           const std::string& target) {
    // The values are matched to the fields by position, and all five are strings, so reordering
    // RestoreOptions would still compile and swap them silently. GatewaySecret stays null unless a
    // test sets it.
    return RestoreOptions{url, target, backup, kStoppedHealth, "pg_restore"};
  }

  std::string dir_, data_, attachments_;
  std::unique_ptr<vtest::TestDatabase> source_;
};

TEST_F(BackupTest, CreateVerifyAndRestoreRoundTrip) {
  AddTwoAttachments();
  auto created = Create(kBackupCtx, Options());
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->path, dir_ + "/backups/varnestra-backup-20251211-054829.876543000");
  const Manifest& m = created->manifest;
  EXPECT_GT(m.MigrationVersion, 0);
  ASSERT_EQ(m.Attachments.size(), 2u);
  EXPECT_EQ(m.Attachments[0],
            (FileRecord{"attachments/ab/cd/abcd0001", 10, base::crypto::Sha256Hex("first file")}));
  EXPECT_EQ(m.Attachments[1].Path, "attachments/ef/gh/efgh0002");
  EXPECT_EQ(m.DatabaseDump.Path, "database.dump");
  const std::string dump = ReadAll(created->path + "/database.dump");
  EXPECT_EQ(m.DatabaseDump.SHA256, base::crypto::Sha256Hex(dump));
  EXPECT_TRUE(dump.starts_with("PGDMP"));  // the custom format
  ASSERT_TRUE(m.BusinessFingerprint);
  // The key is the quoted schema and table name. The count is 2 because AddAttachment writes one
  // version row per attachment.
  EXPECT_EQ(m.BusinessFingerprint->at(R"("public"."attachment_versions")").Count, 2);
  EXPECT_FALSE(m.ProductExchangeKey);

  const std::string manifest = ReadAll(created->path + "/manifest.json");
  // The file must hold exactly the encoder's bytes, with no newline at the end; VerifyTarget later
  // reports a digest taken over these same bytes.
  EXPECT_EQ(manifest, EncodeManifest(m));
  EXPECT_NE(manifest.back(), '\n');
  EXPECT_NE(manifest.find("\n  \"version\": \"varnestra-backup/v1\",\n  \"createdAt\": "
                          "\"2025-12-11T05:48:29.876543Z\",\n  \"databaseSnapshotAt\""),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(created->path.c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so the folder
  // must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing but the finished backup in the destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/backups"), fs::directory_iterator()), 1);

  auto verified = Verify(created->path);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->Attachments, m.Attachments);

  // Restore needs a database without the schema, which is why this one comes from CreateEmpty,
  // while the source from Create already has its tables.
  auto target_db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(target_db);
  const std::string target = dir_ + "/restored/attachments";
  auto restored = Restore(kBackupCtx, Restoring(created->path, target_db->url(), target));
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->MigrationVersion, m.MigrationVersion);
  EXPECT_EQ(ReadAll(dir_ + "/restored/.attachments.varnestra-transfer-quarantine"),
            "quarantined\n");
  EXPECT_EQ(ReadAll(target + "/ab/cd/abcd0001"), "first file");
  EXPECT_EQ(ReadAll(target + "/ef/gh/efgh0002"), std::string(70000, 'x'));
  // Only the target and its marker are left beside it: no work areas.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/restored"), fs::directory_iterator()), 2);

  // The database now holds the first restore, while the attachment path is new, so the refusal can
  // come from the database alone.
  auto again = Restore(kBackupCtx, Restoring(created->path, target_db->url(), dir_ + "/r2/a"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "restore database is not empty");

  auto empty_db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(empty_db);
  // The reverse case: an empty database with a target folder that exists but holds nothing. Its
  // mere existence is enough for a refusal.
  fs::create_directories(dir_ + "/r3/attachments");
  auto existing =
      Restore(kBackupCtx, Restoring(created->path, empty_db->url(), dir_ + "/r3/attachments"));
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().Message(), "restore attachment directory already exists");
}

TEST_F(BackupTest, CreateRefusals) {
  AddTwoAttachments();
  {
    NotFoundServer server;
    auto running = Create(kBackupCtx, Options(server.url()));
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().Message(), "varnestra API is still running; stop it before backup");
    // The probe comes before any writing, so a refused run does not even create the destination
    // folder. The 404 reply counts as a running server.
    EXPECT_FALSE(fs::exists(dir_ + "/backups"));
  }
  CreateOptions inside = Options();
  inside.Destination = attachments_ + "/b";
  auto refused = Create(kBackupCtx, inside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "backup destination cannot be inside attachment directory");

  // A file without a database row, such as an unfinished upload, stops the backup: two stored
  // files plus this one make three against two rows.
  WriteAll(attachments_ + "/zz/zz/upload.tmp", "partial");
  auto extra = Create(kBackupCtx, Options());
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "attachment file count = 3, database count = 2");
  // The failed attempt took its temporary directory with it.
  EXPECT_TRUE(fs::is_empty(dir_ + "/backups"));
  // Removed so that files and rows match again and the next refusal can only be due to the link.
  fs::remove_all(attachments_ + "/zz");

  fs::create_symlink("/etc/hostname", attachments_ + "/ab/link");
  auto link = Create(kBackupCtx, Options());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            "attachment directory contains a symbolic link: " + attachments_ + "/ab/link");
  fs::remove(attachments_ + "/ab/link");

  // The replacement is also 10 bytes long, so the size still fits the row and the digest has to
  // reveal the change.
  WriteAll(attachments_ + "/ab/cd/abcd0001", "first filX");
  auto changed = Create(kBackupCtx, Options());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "attachment file does not match database: abcd0001");
}

TEST_F(BackupTest, VerifyFindsEveryChange) {
  AddTwoAttachments();
  auto created = Create(kBackupCtx, Options());
  ASSERT_TRUE(created) << created.error().Message();
  const std::string root = created->path;
  const std::string original = ReadAll(root + "/manifest.json");
  // The file is removed and written anew, so the edit does not depend on the backup's own manifest
  // being writable.
  auto with_manifest = [&](const std::string& text) {
    fs::remove(root + "/manifest.json");
    WriteAll(root + "/manifest.json", text);
  };
  // Works on a copy and changes the first match. A pattern that is not found makes
  // std::string::replace throw, so a stale pattern cannot pass as an unchanged manifest.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };

  const std::string file = root + "/attachments/ab/cd/abcd0001";
  WriteAll(file, "first filX");
  EXPECT_EQ(Verify(root).error().Message(),
            "backup file does not match manifest: attachments/ab/cd/abcd0001");
  // Puts the right bytes back, and the passing Verify confirms it, so that the failures below come
  // from the manifest edits.
  WriteAll(file, "first file");
  ASSERT_TRUE(Verify(root));

  // The message rejects the path itself rather than reporting a missing file, so a path that
  // climbs out of the backup is refused by its form.
  with_manifest(replace(original, "attachments/ab/cd/abcd0001", "../x"));
  EXPECT_EQ(Verify(root).error().Message(), R"(invalid backup path "../x")");

  // Replaces everything from the fingerprint key to the end of the text with an empty object and
  // the closing brace. Fields written after that key would be lost as well, which matters if the
  // manifest gains one there.
  with_manifest(replace(original, original.substr(original.find("\"businessFingerprint\": {")),
                        "\"businessFingerprint\": {}\n}"));
  EXPECT_EQ(Verify(root).error().Message(), "invalid business fingerprint");

  with_manifest(replace(original, "varnestra-backup/v1", "varnestra-backup/v2"));
  EXPECT_EQ(Verify(root).error().Message(),
            R"(unsupported manifest version "varnestra-backup/v2")");

  // A folder link inside the backup may not lead a read outside it.
  with_manifest(original);
  fs::create_directories(dir_ + "/elsewhere/cd");
  // The outside copy has the right bytes, so size and digest would both match. Only noticing that
  // a folder on the way is a link can refuse it.
  WriteAll(dir_ + "/elsewhere/cd/abcd0001", "first file");
  fs::rename(root + "/attachments/ab", dir_ + "/moved");
  fs::create_directory_symlink(dir_ + "/elsewhere", root + "/attachments/ab");
  EXPECT_EQ(Verify(root).error().Message(),
            "backup path is not a regular file: attachments/ab/cd/abcd0001");
  // remove deletes the link and not the folder it points to; the real folder then moves back, so
  // the last check starts from an intact backup.
  fs::remove(root + "/attachments/ab");
  fs::rename(dir_ + "/moved", root + "/attachments/ab");

  fs::rename(root + "/manifest.json", dir_ + "/manifest.json");
  // The link leads to the genuine manifest, so its content would pass; the file type alone is the
  // reason for the refusal.
  fs::create_symlink(dir_ + "/manifest.json", root + "/manifest.json");
  EXPECT_EQ(Verify(root).error().Message(), "manifest is not a regular file");
}

TEST_F(BackupTest, DeviceKeysTravelWithTheBackup) {
  AddTwoAttachments();
  Bind();
  // The keys belong beside the attachment folder, in its parent. For that reason the restored copy
  // is expected in dir_/restored, next to the new target.
  const std::string bytes = WriteDeviceKeys(data_);
  auto created = Create(kBackupCtx, Options());
  ASSERT_TRUE(created) << created.error().Message();
  const std::string key_path =
      "product-exchange/" + base::crypto::Sha256Hex(kInstallation) + "/device-keys.json";
  ASSERT_TRUE(created->manifest.ProductExchangeKey);
  EXPECT_EQ(*created->manifest.ProductExchangeKey,
            (FileRecord{key_path, static_cast<std::int64_t>(bytes.size()),
                        base::crypto::Sha256Hex(bytes)}));
  EXPECT_EQ(ReadAll(created->path + "/" + key_path), bytes);
  ASSERT_TRUE(Verify(created->path));

  auto target_db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(target_db);
  const std::string target = dir_ + "/restored/attachments";
  auto restored = Restore(kBackupCtx, Restoring(created->path, target_db->url(), target));
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(ReadAll(dir_ + "/restored/" + key_path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/restored/" + key_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same identity beside another target is never replaced.
  auto other_db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(other_db);
  // Target b is new and its database is empty, but it shares its parent folder with the first
  // target, where the keys already lie. Restore refuses although the bytes are identical, unlike
  // the gateway secret, where an equal value is accepted.
  auto twice = Restore(kBackupCtx, Restoring(created->path, other_db->url(), dir_ + "/restored/b"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "product exchange identity already exists; refusing to replace device keys");

  // A backup whose keys are readable by others is refused.
  fs::permissions(created->path + "/" + key_path, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(Verify(created->path).error().Message(),
            "product exchange state must have a protected private Windows DACL");
}

TEST_F(BackupTest, PairingNeedsItsDeviceKeys) {
  Bind();
  Pair(kInstallation);
  // The database has a pairing but no key file exists. Only the start of the message is compared,
  // since the rest is the underlying read error.
  auto missing = Create(kBackupCtx, Options());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().Message().starts_with("read product exchange identity (paired=true): "))
      << missing.error().Message();

  // Adds a second pairing under a foreign id beside the matching one. The key file now exists, so
  // the missing keys can no longer be the reason, and one foreign row is enough to refuse.
  Pair("00000000-0000-4000-8000-0000000000ff");
  WriteDeviceKeys(data_);
  auto other = Create(kBackupCtx, Options());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "product exchange pairing does not match the current installation");
  EXPECT_TRUE(fs::is_empty(dir_ + "/backups"));
}

TEST_F(BackupTest, RestoreOfAPairedBackupWithoutKeysStaysQuarantined) {
  // Made by hand: a dump of a paired database whose manifest carries no key record.
  AddTwoAttachments();
  Bind();
  Pair(kInstallation);
  const std::string second = dir_ + "/second";
  CreateOptions o = Options();
  o.Destination = second;
  // Create refuses a paired database without its keys, so they have to exist for the backup to be
  // made at all.
  WriteDeviceKeys(data_);
  auto paired = Create(kBackupCtx, o);
  ASSERT_TRUE(paired) << paired.error().Message();
  // Drop the key record and the root's owner-only need with it.
  Manifest m = paired->manifest;
  // The key file itself stays in the backup folder; Restore goes by the manifest, so an unrecorded
  // file does not count as present.
  m.ProductExchangeKey.reset();
  fs::remove(paired->path + "/manifest.json");
  WriteAll(paired->path + "/manifest.json", EncodeManifest(m));

  auto target_db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(target_db);
  const std::string target = dir_ + "/restored/attachments";
  auto restored = Restore(kBackupCtx, Restoring(paired->path, target_db->url(), target));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "restore incomplete; target remains quarantined; inspect and clean the restored "
            "database and files before retrying: backup has product exchange pairing but lacks "
            "device keys; recover the original keys before restoring");
  // The marker stays as a sign that the restored database needs cleaning before another try. It is
  // the single entry left beside the missing target, where a successful restore leaves two.
  EXPECT_TRUE(fs::exists(dir_ + "/restored/.attachments.varnestra-transfer-quarantine"));
  EXPECT_FALSE(fs::exists(target));
  // The work areas are gone even though the restore failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/restored"), fs::directory_iterator()), 1);
}

// A machine's secret store held in memory.
class MemoryGatewaySecret final : public GatewaySecretStore {
 public:
  // Without an argument the store is a machine that has no secret yet.
  explicit MemoryGatewaySecret(std::optional<std::string> secret = std::nullopt)
      : secret_(std::move(secret)) {}
  base::Result<std::optional<std::string>> Read(const base::Context&) override { return secret_; }
  // Overwrites without asking, so the case with another secret passes only if Restore compares
  // before it installs.
  base::Error Install(const base::Context&, std::string_view bytes) override {
    secret_ = std::string(bytes);
    return {};
  }
  const std::optional<std::string>& secret() const { return secret_; }

 private:
  std::optional<std::string> secret_;
};

TEST_F(BackupTest, GatewaySecretTravelsWithTheBackup) {
  AddTwoAttachments();
  const std::string secret(32, '\x5a');
  MemoryGatewaySecret source_secret(secret);
  CreateOptions o = Options();
  o.GatewaySecret = &source_secret;
  auto created = Create(kBackupCtx, o);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(created->manifest.B2BGatewaySecret);
  EXPECT_EQ(*created->manifest.B2BGatewaySecret,
            (FileRecord{"machine-secrets/b2b-gateway", 32, base::crypto::Sha256Hex(secret)}));
  struct stat st {};
  ASSERT_EQ(::stat((created->path + "/machine-secrets/b2b-gateway").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(Verify(created->path));

  struct Case {
    std::string name;
    bool with_store;
    std::optional<std::string> target_secret;
    std::string want;  // empty: restored, and the target holds the secret
  };
  // The two refusals come at different stages. Without a store the message has no "restore
  // incomplete" prefix, because nothing has been restored yet. A differing secret is reported with
  // the prefix, so the target is already quarantined by then.
  const std::vector<Case> cases = {
      {"empty machine", true, std::nullopt, ""},
      {"same secret already there", true, secret, ""},
      {"no store", false, std::nullopt,
       "backup holds the b2b gateway machine secret but no machine secret store is available to "
       "restore it"},
      {"another secret", true, std::string(32, '\x01'),
       "restore incomplete; target remains quarantined; inspect and clean the restored database "
       "and files before retrying: b2b gateway machine secret already exists; refusing to "
       "replace it"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restore needs an empty database and an unused folder, so each case gets its own pair, in r1
    // to r4.
    auto target_db = vtest::TestDatabase::CreateEmpty();
    ASSERT_TRUE(target_db);
    MemoryGatewaySecret target_secret(c.target_secret);
    RestoreOptions r =
        Restoring(created->path, target_db->url(), dir_ + "/r" + std::to_string(++n) + "/a");
    if (c.with_store) r.GatewaySecret = &target_secret;
    auto restored = Restore(kBackupCtx, r);
    if (c.want.empty()) {
      ASSERT_TRUE(restored) << restored.error().Message();
      EXPECT_EQ(target_secret.secret(), secret);
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().Message(), c.want);
      // A refused restore must leave the machine's secret as it was: still absent without a store,
      // still the old bytes when they differ.
      EXPECT_EQ(target_secret.secret(), c.target_secret);
    }
  }

  // A changed byte in the backup's copy is found by Verify.
  fs::permissions(created->path + "/machine-secrets/b2b-gateway", fs::perms::owner_write,
                  fs::perm_options::add);
  {
    // Writes 31 bytes plus one, 32 again, so the digest has to find the change. Truncating in
    // place keeps the file's owner-only mode, which a newly created file would not have under a
    // common umask. The temporary stream closes before Verify reads.
    std::ofstream(created->path + "/machine-secrets/b2b-gateway",
                  std::ios::binary | std::ios::trunc)
        << std::string(31, '\x5a') << 'X';
  }
  EXPECT_EQ(Verify(created->path).error().Message(),
            "b2b gateway machine secret does not match manifest");
}

TEST_F(BackupTest, TransferChecksHoldTheInstallationToItsBackup) {
  AddTwoAttachments();
  Bind();
  auto created = Create(kBackupCtx, Options());
  ASSERT_TRUE(created) << created.error().Message();
  const Manifest& m = created->manifest;

  // The source: unchanged passes; a changed file or a new row does not.
  EXPECT_FALSE(VerifySourceSnapshot(kBackupCtx, source_->url(), attachments_, m));
  // Without a fingerprint the business tables cannot be compared, so the check must fail with its
  // own error instead of passing on the files alone.
  Manifest without = m;
  without.BusinessFingerprint.reset();
  EXPECT_TRUE(base::Is(VerifySourceSnapshot(kBackupCtx, source_->url(), attachments_, without),
                       kTransferNeedsFingerprint));
  WriteAll(attachments_ + "/ab/cd/abcd0001", "first filX");
  EXPECT_EQ(VerifySourceSnapshot(kBackupCtx, source_->url(), attachments_, m).Message(),
            "attachment changed: attachments/ab/cd/abcd0001");
  // Restores the file first, so that the next mismatch can come from the database alone.
  WriteAll(attachments_ + "/ab/cd/abcd0001", "first file");
  // An update leaves the row count at one, so the fingerprint has to cover the row contents to
  // notice it. The restore below is not affected, because it reads the backup and not this
  // database.
  ASSERT_TRUE(source_->pool().Exec(
      kBackupCtx, "UPDATE local_users SET display_name = 'Changed' WHERE id = $1", kUserID));
  EXPECT_EQ(VerifySourceSnapshot(kBackupCtx, source_->url(), attachments_, m).Message(),
            R"(business fingerprint mismatch for "public"."local_users")");

  // The target: restored and quarantined.
  auto target_db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(target_db);
  const std::string target = dir_ + "/restored/attachments";
  ASSERT_TRUE(Restore(kBackupCtx, Restoring(created->path, target_db->url(), target)));
  int probes = 0;
  std::string probed;
  // The fields are filled by position. The callback counts its calls and keeps the installation id
  // it is given; an empty base::Error means success.
  TargetOptions o{target_db->url(), target, created->path, kStoppedHealth,
                  [&](const base::Context&, base::pg::Tx&, std::string_view installation) {
                    ++probes;
                    probed = std::string(installation);
                    return base::Error();
                  }};
  auto first = VerifyTarget(kBackupCtx, o);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->BackupDigest,
            base::crypto::Sha256Hex(ReadAll(created->path + "/manifest.json")));
  EXPECT_EQ(first->InstallationID, kInstallation);
  EXPECT_EQ(probed, kInstallation);
  EXPECT_EQ(first->VerifiedFiles, 2);
  EXPECT_EQ(first->MigrationVersion, m.MigrationVersion);
  // A lower bound, so a migration that adds a table does not break the test.
  EXPECT_GT(first->VerifiedTables, 50);
  // Checking the same target again must give the same ManifestDigest, so nothing that differs
  // between runs may enter it. The probe count of 2 shows that the second call checks the keys
  // again.
  auto second = VerifyTarget(kBackupCtx, o);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ManifestDigest, first->ManifestDigest);
  EXPECT_EQ(probes, 2);

  // A probe failure ends the check with its error.
  TargetOptions failing = o;
  failing.ProbeRestoredKeys = [](const base::Context&, base::pg::Tx&, std::string_view) {
    return base::Error("restored B2B enrollment is missing");
  };
  EXPECT_EQ(VerifyTarget(kBackupCtx, failing).error().Message(),
            "restored B2B enrollment is missing");

  // The marker is what tells a restored target from one in use. Without it VerifyTarget refuses,
  // even though the data passed twice above.
  fs::remove(dir_ + "/restored/.attachments.varnestra-transfer-quarantine");
  EXPECT_TRUE(base::Is(VerifyTarget(kBackupCtx, o).error(), kTargetNotQuarantined));
}

}  // namespace
}  // namespace platform::backup
