// The company exchange device against the test PostgreSQL and a fake authority over HTTPS.
#include "internal/executionbilling/exchange/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/fsutil/path.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "tests/executionbilling/exchange_testing.h"

namespace executionbilling::exchange {
namespace {

using base::json::Value;
using testing::ExchangeFixture;
namespace authority = platform::localtransfer::authority;

// Drives the three device routes through the fixture and compares the HTTP answers with what is
// left in the database, on disk and in the fake authority. Flags on authority_ make the fake fail
// or revoke, and its starts counter shows whether a route opened a new pairing. The key file tests
// write device-keys.json directly and read it back through the GET route, which needs no pairing
// to report the fingerprint. The last test calls the payload helpers without the fixture.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Replaces the key file with the given bytes. The mkdir results are ignored because a second call
// finds the folders already there. It uses ASSERT, which only leaves this function, so the calling
// test goes on after a failure.
void WritePrivate(const std::string& folder, const std::string& bytes) {
  ::mkdir(base::fsutil::DirPath(folder).c_str(), 0755);
  ::mkdir(folder.c_str(), 0700);
  const std::string path = folder + "/device-keys.json";
  ::unlink(path.c_str());
  // O_EXCL after the unlink makes sure the file is new, so its mode comes from this call and not
  // from an earlier case that changed it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The members text must begin with a comma or be empty, since the format member is already written
// before it.
std::string KeyText(std::string_view members) {
  return "{\"format\":\"tarnvik-product-device-keys/v1\"" + std::string(members) + "}";
}

// Fixed bytes, so that KeyFileRules can derive the expected fingerprint from the same seed on its
// own.
const std::string kSeed = base::encoding::Base64Encode(std::string(32, '\x11'));
const std::string kNoise = base::encoding::Base64Encode(std::string(32, '\x22'));
// Built from kSeed and kNoise, so it must stay below them: globals of one source file are
// initialised in the order they are written.
const std::string kGood =
    KeyText(",\"signingSeed\":\"" + kSeed + "\",\"noisePrivateKey\":\"" + kNoise + "\"");

class ExchangeDevice : public ExchangeFixture {};

// Tries each route as each kind of refused user, then as the default user while the company is not
// active. An inactive user gets 401, the others 403.
TEST_F(ExchangeDevice, OnlyAnActiveCompanysAdministrator) {
  const base::uuid::Uuid member = db_.AddUser({});
  const base::uuid::Uuid system = db_.AddSystemAdministrator();
  const base::uuid::Uuid inactive = db_.AddUser({.role = "ADMIN", .active = false});
  const char* const kRoutesUnderTest[][2] = {
      {"GET", "/api/v1/product-exchange/device"},
      {"POST", "/api/v1/product-exchange/pairings"},
      {"POST", "/api/v1/product-exchange/refresh"},
  };
  struct Case {
    const char* name;
    base::uuid::Uuid actor;
    int status;
  } const kCases[] = {
      {"member", member, 403},
      {"system administrator", system, 403},
      {"inactive administrator", inactive, 401},
  };
  for (const auto& route : kRoutesUnderTest) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(route[0]) + " " + route[1] + " as " + c.name);
      EXPECT_EQ(Do(route[0], route[1], c.actor).code(), c.status);
    }
  }
  // The binding leaves the ACTIVE stage: even the administrator may not.
  ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "UPDATE company_binding SET stage='COMPANY_PENDING'"));
  for (const auto& route : kRoutesUnderTest) {
    SCOPED_TRACE(std::string(route[0]) + " " + route[1] + " while pending");
    auto rec = Do(route[0], route[1]);
    EXPECT_EQ(rec.code(), 403);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n");
  }
  // The refusals must come before any effect: no pairing is started at the authority and not even
  // the device folder is made.
  EXPECT_EQ(authority_->starts, 0);
  EXPECT_FALSE(std::filesystem::exists(device_dir_));
}

// Pins that a read creates neither the folder, the keys nor a row. The empty fingerprint shows
// that no keys were loaded, and the exact body shows which members are left out when empty.
TEST_F(ExchangeDevice, UnregisteredAndReadingChangesNothing) {
  auto rec = Do("GET", "/api/v1/product-exchange/device");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.body(), "{\"data\":{\"available\":true,\"installationId\":\"" + installation_ +
                            "\",\"signingFingerprint\":\"\",\"status\":\"UNREGISTERED\"}}\n");
  EXPECT_FALSE(std::filesystem::exists(device_dir_));
  auto rows =
      db_.pool().QueryRow(db_.ctx(), "SELECT count(*) FROM execution_exchange_device_pairings");
  // The fallback of -1 makes an unreadable count fail instead of passing as 0.
  EXPECT_EQ(rows->Get<int64_t>(0).value_or(-1), 0);
}

TEST_F(ExchangeDevice, NotConfiguredIsUnavailable) {
  // Empty settings have neither a client nor a directory. The POST then leaves ChangeCompanyDevice
  // before its lock and answers with the same view as the GET.
  store_->SetDeviceSettings({});
  for (const char* method : {"GET", "POST"}) {
    // GET goes to device and POST to pairings, told apart by the first letter of the method.
    auto rec = Do(method, std::string("/api/v1/product-exchange/") +
                              (method[0] == 'G' ? "device" : "pairings"));
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(Text(Data(rec), "reason"), "UNAVAILABLE");
    EXPECT_FALSE(Data(rec).Find("available")->bool_value());
  }
}

// One POST creates the keys, starts the pairing, stores its row and sends the proof, so the answer
// is ACTIVE at once with no second request.
TEST_F(ExchangeDevice, RegistrationInOnePost) {
  auto rec = Do("POST", "/api/v1/product-exchange/pairings");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value st = Data(rec);
  EXPECT_EQ(Text(st, "status"), "ACTIVE");
  EXPECT_EQ(st.Find("userCode"), nullptr);
  // The expiry comes from the stored pairing row and is still reported once the device is active,
  // whereas the user code is cleared.
  EXPECT_FALSE(Text(st, "expiresAt").empty());
  // The fingerprint is the authority's key id of the key in the file.
  base::Result<exchangeDeviceKeys> keys = loadExchangeDeviceKeys(DeviceFolder());
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(Text(st, "signingFingerprint"), authority::SigningKeyID(keys->SigningPublicKey()));
  // A SHA-256 has 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(Text(st, "signingFingerprint").size(), 43u);
  EXPECT_EQ(authority_->key_id, Text(st, "signingFingerprint"));
  // The modes are compared exactly, so a folder or file that opens up to group or others fails
  // here.
  EXPECT_EQ(ModeOf(DeviceFolder()), 0700);
  EXPECT_EQ(ModeOf(KeyFile()), 0600);
  std::ifstream in(KeyFile());
  std::stringstream text;
  text << in.rdbuf();
  // Fixes the written form: format first, no white space between members and, with the check
  // below, no newline at the end.
  EXPECT_TRUE(
      text.str().starts_with("{\"format\":\"tarnvik-product-device-keys/v1\",\"signingSeed\":\""));
  EXPECT_EQ(text.str().back(), '}');
  auto row = db_.pool().QueryRow(db_.ctx(),
                                 "SELECT pairing_id::text, user_code, organization_id::text FROM "
                                 "execution_exchange_device_pairings WHERE installation_id=$1",
                                 installation_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value_or(""), authority_->pairing_id);
  // The fallback "x" makes a NULL user code fail; the column must hold an empty string.
  EXPECT_EQ(row->Get<std::string>(1).value_or("x"), "");
  EXPECT_EQ(row->Get<std::string>(2).value_or(""), company_);

  // An active device starts nothing new: both routes verify the key again.
  for (const char* route : {"pairings", "refresh"}) {
    auto again = Do("POST", std::string("/api/v1/product-exchange/") + route);
    ASSERT_EQ(again.code(), 200) << again.body();
    EXPECT_EQ(Text(Data(again), "status"), "ACTIVE");
  }
  // Three POSTs have been made by now, but only the first may have started a pairing.
  EXPECT_EQ(authority_->starts, 1);

  // A key the authority no longer honours is refused on every route, and GET never repairs it.
  authority_->revoke = true;
  // The stored pairing is still there, so the refusal comes from the key check that companyDevice
  // makes before it reports ACTIVE.
  for (const auto& [method, route] :
       {std::pair{"GET", "device"}, {"POST", "pairings"}, {"POST", "refresh"}}) {
    EXPECT_EQ(Do(method, std::string("/api/v1/product-exchange/") + route).code(), 403) << route;
  }
  EXPECT_EQ(authority_->starts, 1);
}

// The pairing row is committed before the proof is sent. The POST therefore fails with 500 but
// leaves a pairing that a GET shows as pending and a refresh can finish.
TEST_F(ExchangeDevice, AFailedCompletionIsPendingUntilRefreshed) {
  authority_->proof_unavailable = true;
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/pairings").code(), 500);
  auto pending = Do("GET", "/api/v1/product-exchange/device");
  ASSERT_EQ(pending.code(), 200) << pending.body();
  EXPECT_EQ(Text(Data(pending), "status"), "PENDING_PROOF");
  EXPECT_FALSE(Text(Data(pending), "expiresAt").empty());
  const std::string first = authority_->pairing_id;

  authority_->proof_unavailable = false;
  auto refreshed = Do("POST", "/api/v1/product-exchange/refresh");
  ASSERT_EQ(refreshed.code(), 200) << refreshed.body();
  EXPECT_EQ(Text(Data(refreshed), "status"), "ACTIVE");
  // The same pairing id and a single start show that the refresh completed the first pairing
  // instead of opening another.
  EXPECT_EQ(authority_->pairing_id, first);
  EXPECT_EQ(authority_->starts, 1);
}

// Only the stored expiry is moved, to one second (1,000,000 microseconds) before the test clock,
// so this device's own view of the time must end the pairing.
TEST_F(ExchangeDevice, AnExpiredPendingPairingIsReplaced) {
  authority_->proof_unavailable = true;
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/pairings").code(), 500);
  const std::string first = authority_->pairing_id;
  ASSERT_TRUE(
      db_.pool().Exec(db_.ctx(), "UPDATE execution_exchange_device_pairings SET expires_at=$1",
                      base::pg::Param::Timestamptz(db_.clock().Now().UnixMicros() - 1'000'000)));
  auto expired = Do("GET", "/api/v1/product-exchange/device");
  ASSERT_EQ(expired.code(), 200) << expired.body();
  // The status falls back to UNREGISTERED, but the old expiry and the fingerprint are still shown:
  // the keys outlive the pairing and are used again.
  EXPECT_EQ(Text(Data(expired), "status"), "UNREGISTERED");
  EXPECT_FALSE(Text(Data(expired), "expiresAt").empty());
  EXPECT_FALSE(Text(Data(expired), "signingFingerprint").empty());

  authority_->proof_unavailable = false;
  auto again = Do("POST", "/api/v1/product-exchange/pairings");
  ASSERT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(Text(Data(again), "status"), "ACTIVE");
  // A new id shows that a second pairing was started, and the row below must now carry it in place
  // of the first.
  EXPECT_NE(authority_->pairing_id, first);
  auto row = db_.pool().QueryRow(db_.ctx(),
                                 "SELECT pairing_id::text FROM execution_exchange_device_pairings");
  EXPECT_EQ(row->Get<std::string>(0).value_or(""), authority_->pairing_id);
}

// A start answer that asks for a user code cannot be completed by the device alone, so it must
// fail before the row is written.
TEST_F(ExchangeDevice, AStartAnswerWithAUserCodeStoresNothing) {
  authority_->start_user_code = "ABCD-EFGH";
  auto rec = Do("POST", "/api/v1/product-exchange/pairings");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n");
  auto rows =
      db_.pool().QueryRow(db_.ctx(), "SELECT count(*) FROM execution_exchange_device_pairings");
  EXPECT_EQ(rows->Get<int64_t>(0).value_or(-1), 0);
  // The keys made on the way stay for the next attempt.
  EXPECT_TRUE(std::filesystem::exists(KeyFile()));
}

// Holds the same advisory lock that ChangeCompanyDevice tries, with the same two key parts, so
// both POST routes must answer 409 without waiting.
TEST_F(ExchangeDevice, ASecondRegistrationWhileTheLockIsHeld) {
  // This thread plays the other process that holds the lock.
  base::pg::AllowSeveralLeases other_process;
  auto tx = db_.pool().Begin(db_.ctx());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(
      tx->Query(db_.ctx(), "SELECT pg_advisory_xact_lock(85510,hashtext($1))", installation_));
  for (const char* route : {"pairings", "refresh"}) {
    auto rec = Do("POST", std::string("/api/v1/product-exchange/") + route);
    EXPECT_EQ(rec.code(), 409) << route;
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"EXECUTION_REVISION_CONFLICT\"}}\n");
  }
  // Reading takes no lock.
  EXPECT_EQ(Do("GET", "/api/v1/product-exchange/device").code(), 200);
  // Rollback returns an error value, so false means it succeeded. It also releases the
  // transaction's lock, and the registration right after it must go through.
  ASSERT_FALSE(tx->Rollback(db_.ctx()));
  EXPECT_EQ(Do("POST", "/api/v1/product-exchange/pairings").code(), 200);
}

// With the row still present, a missing key file means lost keys and not a new device. All three
// routes must refuse, and none may write a new file, as the authority would not know its keys.
TEST_F(ExchangeDevice, KeysGoneWhileAPairingRowExists) {
  Register();
  ASSERT_EQ(::unlink(KeyFile().c_str()), 0);
  for (const auto& [method, route] :
       {std::pair{"GET", "device"}, {"POST", "pairings"}, {"POST", "refresh"}}) {
    EXPECT_EQ(Do(method, std::string("/api/v1/product-exchange/") + route).code(), 403) << route;
  }
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

// Each case writes one file and reads it through the GET route, which loads the keys before it
// looks for a pairing. Bad content answers 422.
TEST_F(ExchangeDevice, KeyFileRules) {
  const std::string zero = base::encoding::Base64Encode(std::string(32, '\0'));
  const std::string short_seed = base::encoding::Base64Encode(std::string(31, '\x11'));
  // Pads the good text with spaces to exactly 2048 bytes. Trailing white space is valid JSON, so
  // the next case, one space longer at 2049, differs in nothing but its size.
  std::string exact = kGood + std::string(2048 - kGood.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    int status;
  } const kCases[] = {
      {"2048 bytes", exact, 200},
      {"2049 bytes", exact + " ", 422},
      {"extra member",
       KeyText(",\"signingSeed\":\"" + kSeed + "\",\"noisePrivateKey\":\"" + kNoise +
               "\",\"note\":\"x\""),
       422},
      {"repeated member",
       KeyText(",\"signingSeed\":\"" + kSeed + "\",\"signingSeed\":\"" + kSeed +
               "\",\"noisePrivateKey\":\"" + kNoise + "\""),
       422},
      {"null member", KeyText(",\"signingSeed\":null,\"noisePrivateKey\":\"" + kNoise + "\""), 422},
      {"other format",
       "{\"format\":\"tarnvik-product-device-keys/v2\",\"signingSeed\":\"" + kSeed +
           "\",\"noisePrivateKey\":\"" + kNoise + "\"}",
       422},
      {"31-byte seed",
       KeyText(",\"signingSeed\":\"" + short_seed + "\",\"noisePrivateKey\":\"" + kNoise + "\""),
       422},
      {"all-zero noise key",
       KeyText(",\"signingSeed\":\"" + kSeed + "\",\"noisePrivateKey\":\"" + zero + "\""), 422},
      {"second value", kGood + "{}", 422},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WritePrivate(DeviceFolder(), c.text);
    auto rec = Do("GET", "/api/v1/product-exchange/device");
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.status == 200) {
      // The expected fingerprint is derived straight from the seed bytes, so the check does not
      // rely on the loader under test.
      const auto pair = base::crypto::Ed25519FromSeed(std::string(32, '\x11'));
      EXPECT_EQ(Text(Data(rec), "signingFingerprint"), authority::SigningKeyID(pair->public_key));
    }
  }
  // A key file anyone may read is not the device's.
  WritePrivate(DeviceFolder(), kGood);
  // The content is good and only the mode is wrong, so this is reported as a file error with 500
  // and not as invalid content with 422.
  ASSERT_EQ(::chmod(KeyFile().c_str(), 0644), 0);
  EXPECT_EQ(Do("GET", "/api/v1/product-exchange/device").code(), 500);
}

TEST(ExchangePayload, Helpers) {
  std::string chinese_256;
  // Each round adds one character of three bytes. The text has 256 code points but 768 bytes, so
  // it passes only if opaqueID counts code points; one more character makes 257 and is refused.
  for (int i = 0; i < 256; ++i) chinese_256 += "\xe5\xb7\xa5";
  struct IdCase {
    std::string text;
    bool reference, opaque;
  } const kIds[] = {
      {"6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a", true, true},
      {"00000000-0000-0000-0000-000000000000", false, true},
      {"6F1C2A4E-8B0D-4C1E-9A7F-3D2B1C0E9F8A", false, true},
      {"6f1c2a4e8b0d4c1e9a7f3d2b1c0e9f8a", false, true},
      {"{6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a}", false, true},
      {"urn:uuid:6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a", false, true},
      {chinese_256, false, true},
      {chinese_256 + "\xe5\xb7\xa5", false, false},
      {"   ", false, false},
      {"a\tb", false, false},
      {"a\x7f", false, false},
      {"\xff", false, false},
  };
  // The two checks are independent: the nil, upper-case, unhyphenated, braced and urn forms are
  // not canonical references, yet each is a valid opaque id.
  for (const IdCase& c : kIds) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonicalReferenceID(c.text), c.reference);
    EXPECT_EQ(opaqueID(c.text), c.opaque);
  }
  // A request body (strictInput) differs from a stored or peer's document only in null, which
  // reads as an absent member.
  struct KeysCase {
    // The input goes to both checkers with "a" and "b" allowed. ok is the result expected of
    // strictKeys and input_ok that of strictInput.
    std::string raw;
    bool ok;
    bool input_ok;
  } const kKeys[] = {
      {R"( {"a":1} )", true, true},
      {R"({})", true, true},
      {R"({"a":{"c":null},"b":[null]})", true, true},
      {R"([])", false, false},
      {R"({"a":1}{"a":1})", false, false},
      {R"({"a":null})", false, true},
      {R"({"a":null,"c":null})", false, false},
      {R"({"c":1})", false, false},
      {R"({"A":1})", false, false},
      {R"({"a":1,"a":2})", false, false},
      {R"({"a":null,"a":null})", false, false},
      {"{\"a\":\"\xff\"}", false, false},
  };
  // Dropping a null does not excuse the member: an unknown name with null and a repeated name with
  // null are still refused. Only top-level nulls count, so {"a":{"c":null},"b":[null]} passes both
  // checkers, and "c" is fine there because nested names are not compared with the list.
  for (const KeysCase& c : kKeys) {
    SCOPED_TRACE(c.raw);
    // strictKeys returns an error value that is true on failure, so the negation means accepted.
    EXPECT_EQ(!strictKeys(c.raw, {"a", "b"}), c.ok);
    base::Result<base::json::Value> input = strictInput(c.raw, {"a", "b"});
    ASSERT_EQ(input.has_value(), c.input_ok);
    if (input) {
      // For {"a":null} the member must be gone from the result, not present with a null value.
      const base::json::Value* a = input->Find("a");
      EXPECT_TRUE(a == nullptr || !a->is_null());
    }
  }
  // Compares with a fixed text instead of a second hash call, so it also pins the lower-case
  // hexadecimal form and its length.
  EXPECT_EQ(exchangeDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace executionbilling::exchange
