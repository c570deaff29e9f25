// Peer files of paired sibling installations against the test PostgreSQL and the fake authority.
#include "internal/executionbilling/exchange/peers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fsutil/errors.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "tests/executionbilling/exchange_testing.h"

namespace executionbilling::exchange {
namespace {

namespace authority = platform::localtransfer::authority;
namespace pairing = platform::localtransfer::pairing;

// Every test starts with this installation registered and its binding at hand. Phones from Phone()
// are known to the fake authority, so a record built from one can be confirmed; a test that wants
// a refusal changes the key, the caller or the file itself.
class PairedPeers : public testing::ExchangeFixture {
 protected:
  void SetUp() override {
    ExchangeFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    Register();
    auto b = store_->devices().deviceBinding(db_.ctx(), admin_);
    ASSERT_TRUE(b) << b.error().Message();
    binding_ = *b;
  }

  // A phone of the sibling product registered at the authority for this company.
  authority::Key Phone(std::string product = "tuvo") {
    const std::string id = base::uuid::NewV4().ToString();
    const auto signing = base::crypto::Ed25519Generate();
    const auto encryption = base::crypto::X25519Generate();
    authority::Key k;
    // The key id is derived from the signing key alone. A test can therefore swap the encryption
    // key and keep the same identity.
    k.identity = {company_, product, id, authority::SigningKeyID(signing.public_key), 1};
    k.ActorSubject = "phone:" + id;
    k.SigningPublicKey = testing::B64(signing.public_key);
    k.EncryptionPublicKey = testing::B64(encryption.public_key);
    k.ExpiresAt = db_.clock().Now() + std::chrono::hours(24 * 30);
    authority_->AddKey(k);
    return k;
  }

  // The braces fill PairRecord by position: version, authority origin, own identity, peer with its
  // display name, time of pairing. Self is the registered key's identity.
  pairing::PairRecord Record(const authority::Key& peer, std::string name = "Site phone") {
    return {std::string(pairing::kVersion),
            fake_->origin(),
            authority_->RegisteredKey().identity,
            {peer, std::move(name)},
            db_.clock().Now()};
  }

  std::string Folder() const { return DeviceFolder() + "/paired-tuvo"; }

  // Puts bytes on disk without going through saveTuvoPair. The folder must already exist, and
  // O_EXCL makes a second write to the same name fail, so a caller reusing a name has to unlink it
  // first. Mode 0600 matters because readTuvoPair accepts only private files; a wider mode would
  // fail for that reason instead of the one under test.
  void WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = Folder() + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  platform::companyconnection::CompanyBinding binding_;
};

TEST_F(PairedPeers, SavingListingAndRepairing) {
  const authority::Key phone = Phone();
  ASSERT_FALSE(store_->devices().saveTuvoPair(db_.ctx(), admin_, binding_, Record(phone)));
  // Re-pairing the same phone replaces its file.
  ASSERT_FALSE(
      store_->devices().saveTuvoPair(db_.ctx(), admin_, binding_, Record(phone, "Renamed")));
  // Comparing the whole listing, not just looking for the phone's file, also shows that the two
  // saves left no temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{phone.identity.InstallationID + ".json"});
  struct stat st {};
  ASSERT_EQ(::stat((Folder() + "/" + names[0]).c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so exactly 0600
  // passes.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  auto list = store_->devices().pairedTuvo(db_.ctx(), binding_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].installation_id, phone.identity.InstallationID);
  EXPECT_EQ((*list)[0].display_name, "Renamed");
  EXPECT_EQ((*list)[0].status, "PAIRED");
  auto pins = store_->devices().confirmedTuvoPins(db_.ctx(), admin_, installation_);
  ASSERT_TRUE(pins) << pins.error().Message();
  EXPECT_EQ((*pins)[0], phone);

  // A rotated peer key needs a new pairing, and then there is no pin at all.
  authority::Key rotated = phone;
  // Only the encryption key changes; installation id, key id and generation stay equal. The peer
  // file is not touched either, so the new status can only come from comparing the stored key with
  // the authority's current one.
  rotated.EncryptionPublicKey = testing::B64(base::crypto::X25519Generate().public_key);
  authority_->AddKey(rotated);
  list = store_->devices().pairedTuvo(db_.ctx(), binding_);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].status, "REPAIR_REQUIRED");
  // With its one peer in need of repair the call fails outright; it does not succeed with an empty
  // list.
  EXPECT_TRUE(
      base::Is(store_->devices().confirmedTuvoPins(db_.ctx(), admin_, installation_).error(),
               ledger::ErrForbidden));
  EXPECT_TRUE(base::Is(store_->devices()
                           .confirmedTuvoPins(db_.ctx(), admin_, base::uuid::NewV4().ToString())
                           .error(),
                       ledger::ErrForbidden));
}

TEST_F(PairedPeers, SavingRefusesWhatTheAuthorityDoesNotConfirm) {
  authority::Key unknown = Phone();
  // Phone() has registered the original key, and only this local copy is altered. The authority
  // knows the installation and key id but holds another signing key for them.
  unknown.SigningPublicKey = testing::B64(base::crypto::Ed25519Generate().public_key);
  EXPECT_TRUE(base::Is(store_->devices().saveTuvoPair(db_.ctx(), admin_, binding_, Record(unknown)),
                       ledger::ErrForbidden));
  const base::uuid::Uuid member = db_.AddUser({});
  // The phone is valid here, so the refusal comes from the caller, who is a plain member.
  EXPECT_TRUE(base::Is(store_->devices().saveTuvoPair(db_.ctx(), member, binding_, Record(Phone())),
                       ledger::ErrForbidden));
  // The folder may never have been created. The existence test has to come first, since is_empty
  // throws on a missing path.
  EXPECT_TRUE(!std::filesystem::exists(Folder()) || std::filesystem::is_empty(Folder()));
}

TEST_F(PairedPeers, StrayFilesAndBrokenRecords) {
  const authority::Key phone = Phone();
  ASSERT_FALSE(store_->devices().saveTuvoPair(db_.ctx(), admin_, binding_, Record(phone)));
  // "half" is not JSON, so the list below would fail if it opened this file instead of skipping it
  // by its prefix.
  WriteFile(".pair-" + base::uuid::NewV4().ToString(), "half");
  auto list = store_->devices().pairedTuvo(db_.ctx(), binding_);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);

  const std::string good = EncodePairRecord(Record(phone));
  const std::string other = base::uuid::NewV4().ToString();
  // Each case spoils one thing about an otherwise valid record. "too large" appends 16384 spaces,
  // which leaves the JSON valid but takes the file past the limit by the length of the record;
  // "unknown member" reopens the object by dropping its last brace.
  struct Case {
    const char* name;
    std::string file, bytes;
  } const kCases[] = {
      {"stray file", "notes.txt", good},
      {"too large", other + ".json", good + std::string(kMaxPeerFileBytes, ' ')},
      {"unknown member", other + ".json", good.substr(0, good.size() - 1) + ",\"note\":1}"},
      {"second value", other + ".json", good + "{}"},
      {"named after another peer", other + ".json", good},
  };
  // One bad file fails the whole list, so the cases must be tried singly. The unlink at the end
  // also frees the name, which four of the five cases share.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file, c.bytes);
    auto broken = store_->devices().pairedTuvo(db_.ctx(), binding_);
    EXPECT_FALSE(broken);
    if (!broken && std::string_view(c.name) != "stray file") {
      EXPECT_TRUE(base::Is(broken.error(), ledger::ErrInvalid)) << broken.error().Message();
    }
    ::unlink((Folder() + "/" + c.file).c_str());
  }
  EXPECT_TRUE(base::Is(readTuvoPair(Folder() + "/missing.json").error(), base::fsutil::kNotExist));
}

TEST_F(PairedPeers, RemovalRoute) {
  const base::uuid::Uuid member = db_.AddUser({});
  const std::string prefix = "/api/v1/product-exchange/lan-pairing/peers/";
  const std::string id = base::uuid::NewV4().ToString();
  // The id is judged before the caller: a member gets 422 for a bad one.
  struct Case {
    // Being a UUID is not enough: upper-case digits and the all-zero id are refused, as are an
    // empty id and a further path segment.
    std::string target;
    int status;
  } const kInvalid[] = {
      {prefix + "6F1C2A4E-8B0D-4C1E-9A7F-3D2B1C0E9F8A", 422},
      {prefix + "00000000-0000-0000-0000-000000000000", 422},
      {prefix, 422},
      {prefix + id + "/extra", 422},
  };
  for (const Case& c : kInvalid) {
    SCOPED_TRACE(c.target);
    auto rec = Do("DELETE", c.target, member);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n");
  }
  EXPECT_EQ(Do("DELETE", prefix + id, member).code(), 403);
  EXPECT_EQ(Do("DELETE", prefix + id, db_.AddSystemAdministrator()).code(), 403);
  // No file exists for this id, yet the answer is still success, so a removal can be repeated.
  auto none = Do("DELETE", prefix + id);
  EXPECT_EQ(none.code(), 200);
  EXPECT_EQ(none.body(), "{\"data\":{\"removed\":true}}\n");
  EXPECT_EQ(none.header().Get("Cache-Control"), "no-store");

  // Only a tuvo phone of this company and installation is removed here.
  const authority::Key ovk = Phone("ovk");
  // The file itself is valid and correctly named; only the product in its identity differs from
  // the phone removed below.
  WriteFile(ovk.identity.InstallationID + ".json", EncodePairRecord(Record(ovk)));
  EXPECT_EQ(Do("DELETE", prefix + ovk.identity.InstallationID).code(), 403);
  EXPECT_TRUE(std::filesystem::exists(Folder() + "/" + ovk.identity.InstallationID + ".json"));
  const authority::Key phone = Phone();
  ASSERT_FALSE(store_->devices().saveTuvoPair(db_.ctx(), admin_, binding_, Record(phone)));
  EXPECT_EQ(Do("DELETE", prefix + phone.identity.InstallationID).code(), 200);
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/" + phone.identity.InstallationID + ".json"));
}

TEST_F(PairedPeers, RecipientsNeedOnlyManageOnTheCase) {
  ASSERT_FALSE(store_->devices().saveTuvoPair(db_.ctx(), admin_, binding_, Record(Phone())));
  const base::uuid::Uuid member = db_.AddUser({});
  auto rec = Do("POST", "/api/v1/execution-cases", member,
                R"({"name":"Tower","acceptanceBasis":"signed"})");
  ASSERT_EQ(rec.code(), 201) << rec.body();
  auto case_id = base::uuid::Parse(Text(Data(rec), "id"));
  ASSERT_TRUE(case_id);
  auto list = store_->PairedTuvoRecipients(db_.ctx(), member, *case_id);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);
  // The administrator who saved the pairing did not create this case and is refused: the right to
  // pair gives no access to a case's recipients.
  EXPECT_FALSE(store_->PairedTuvoRecipients(db_.ctx(), admin_, *case_id));
}

}  // namespace
}  // namespace executionbilling::exchange
