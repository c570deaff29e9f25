/*
 * These tests run the local link state functions against a real folder tree under /tmp, checking
 * both the returned errors and what is left on disk. The fixture gives each test its own root
 * folder and helpers that set exact modes, so a refusal can be traced to the one property a case
 * changes. The first tests cover private folders and files, the next ones the TLS identity built
 * on them, and the last the link secrets. Several need Linux features: extended attributes for the
 * ACL cases, root for the foreign owner case and a file size limit for the failed write.
 */
#include "internal/executionbilling/fieldlink/localstate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/crypto/x509.h"
#include "base/fsutil/errors.h"

namespace executionbilling::fieldlink {
namespace {

namespace fs = std::filesystem;

// 2028-02-29 12:00:00 UTC: ten calendar years on there is no 29 February.
constexpr std::int64_t kLocalStateLeapNoon = 1835438400;
// The missing 29 February rolls over to 1 March, so the span is 3653 days, or 315619200 seconds,
// not a round number of 365-day years.
constexpr std::int64_t kLocalStateTenYearsOn = 2151057600;  // 2038-03-01 12:00:00

// Holds one fresh folder per test; tests reach into it through Path, so names such as "a" or
// "state" never meet those of another test.
class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and is copied to root_ only afterwards.
    char tmpl[] = "/tmp/localstate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(std::string_view name) const { return root_ + "/" + std::string(name); }

  // Uses lstat, so a symbolic link is measured itself and not what it points to. The mask 07777
  // keeps the setuid, setgid and sticky bits too, so a folder that gained one of them would not
  // compare equal to 0700.
  static mode_t Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // A file that cannot be opened reads as an empty string, so callers compare against known
  // content to notice it.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The inner block closes the stream before chmod, so the text is written out even when the final
  // mode, such as 0400, forbids writing. chmod also makes the mode exact, whatever the umask took
  // away at creation.
  static void Write(const std::string& path, std::string_view text, mode_t mode) {
    {
      std::ofstream out(path, std::ios::binary);
      out << text;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // mkdir's mode is reduced by the umask: 0750 under umask 077 would become 0700 and turn a "not
  // private" case into a private one. The chmod restores the mode asked for.
  static void MakeDir(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  std::string root_;
};

// A POSIX ACL in the kernel's xattr form: version 2, then (tag, permissions, id) entries.
std::string LocalStateAcl(bool extra_user) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  // The kernel accepts the entries only in this order, and an entry for a named user makes the
  // mask entry (0x10) compulsory, so the two conditional lines belong together. With extra_user
  // the blob is 4 + 5 * 8 = 44 bytes, without it 4 + 3 * 8 = 28.
  std::vector<Entry> entries = {{0x01, 7, 0xffffffff}};
  if (extra_user) entries.push_back({0x02, 4, 1000});
  entries.push_back({0x04, 0, 0xffffffff});
  if (extra_user) entries.push_back({0x10, 4, 0xffffffff});
  entries.push_back({0x20, 0, 0xffffffff});
  std::string blob(4, '\0');
  blob[0] = 2;
  for (const Entry& e : entries) {
    // The fields are appended one by one, so the blob depends on their sizes and not on how the
    // compiler lays out Entry.
    blob.append(reinterpret_cast<const char*>(&e.tag), 2);
    blob.append(reinterpret_cast<const char*>(&e.perm), 2);
    blob.append(reinterpret_cast<const char*>(&e.id), 4);
  }
  return blob;
}

// A default ACL does not change access to the folder itself; it is copied to entries created in it
// later. An ASSERT here returns only from this helper, so the calling test goes on after a
// failure.
void LocalStateSetDefaultAcl(const std::string& folder) {
  const std::string acl = LocalStateAcl(true);
  ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
}

// Covers creation with missing parents, a repeated call on a finished folder, and a parent that
// passes its ACL on.
TEST_F(LocalStateTest, PreparedFolderIsPrivateEvenBelowAnInheritingParent) {
  const std::string parent = Path("a/b");
  const std::string folder = parent + "/state";
  ASSERT_FALSE(lanPreparePrivateDirectory(folder));
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_FALSE(lanWindowsVerify(folder, true));
  // Prepared again it is only verified.
  ASSERT_FALSE(lanPreparePrivateDirectory(folder));

  // A parent whose default ACL would hand a second user access to every new entry.
  const std::string inheriting = Path("inheriting");
  MakeDir(inheriting, 0755);
  LocalStateSetDefaultAcl(inheriting);
  const std::string child = inheriting + "/state";
  ASSERT_FALSE(lanPreparePrivateDirectory(child));
  // With size 0 getxattr only reports the attribute's length, and -1 means it could not be found.
  // A new subfolder inherits a default ACL twice, as its own access ACL and as its default ACL for
  // later entries, so both names have to be gone.
  EXPECT_EQ(::getxattr(child.c_str(), "system.posix_acl_access", nullptr, 0), -1);
  EXPECT_EQ(::getxattr(child.c_str(), "system.posix_acl_default", nullptr, 0), -1);
  EXPECT_EQ(Mode(child), 0700u);
}

// Each case breaks one property of an otherwise acceptable folder, then checks that the refusal
// changed nothing.
TEST_F(LocalStateTest, ExistingFoldersThatAreNotPrivateAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    base::Error want;
  };
  const std::string target = Path("target");
  MakeDir(target, 0700);
  const Case cases[] = {
      {"group may read", [](const std::string& p) { MakeDir(p, 0750); }, kLanStateNotPrivate},
      {"owner lacks write", [](const std::string& p) { MakeDir(p, 0500); }, kLanStateNotPrivate},
      {"default acl",
       [](const std::string& p) {
         // The mode is the right one here, so only the ACL can cause the refusal.
         MakeDir(p, 0700);
         LocalStateSetDefaultAcl(p);
       },
       kLanStateNotPrivate},
      {"symbolic link to a private folder",
       [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       kLanStateKind},
      {"file in place of the folder", [](const std::string& p) { Write(p, "x", 0600); },
       kLanStateKind},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("case" + std::to_string(n++));
    c.make(path);
    // Taken with lstat before the call, so for the symbolic link case the link's own mode is
    // compared and not the target's.
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    base::Error err = lanPreparePrivateDirectory(path);
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    // The text must match exactly as well, so an error wrapped with a path or other detail would
    // fail here even though base::Is accepts it.
    EXPECT_EQ(err.Message(), c.want.Message());
    EXPECT_EQ(Mode(path), before.st_mode & 07777);
  }
}

// Only a privileged process can give a folder away, hence the skip. Handing it back and succeeding
// shows that the owner was the sole reason for the refusal.
TEST_F(LocalStateTest, FolderOfAnotherOwnerIsRefused) {
  const std::string folder = Path("other");
  MakeDir(folder, 0700);
  if (::chown(folder.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs to run as root";
  EXPECT_TRUE(base::Is(lanPreparePrivateDirectory(folder), kLanStateNotPrivate));
  ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_FALSE(lanPreparePrivateDirectory(folder));
}

// Tries the low-level create and the publishing write against the same three occupied names: a
// file from the first call, an older file and a dangling link.
TEST_F(LocalStateTest, NewPrivateFilesAreOwnerOnlyAndNeverReplaceAnything) {
  // With umask 0 nothing is masked out, so the file shows the mode the function really asked for
  // or set; the usual 022 could hide an overly wide group write bit.
  const mode_t old_umask = ::umask(0);
  auto created = lanCreatePrivateFile(Path("new"));
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Mode(Path("new")), 0600u);

  Write(Path("taken"), "old", 0600);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  for (const char* name : {"new", "taken", "dangling"}) {
    SCOPED_TRACE(name);
    auto again = lanCreatePrivateFile(Path(name));
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), kLanFileExists));
    EXPECT_TRUE(base::Is(lanWritePrivateFile(Path(name), "new"), kLanFileExists));
  }
  EXPECT_EQ(Read(Path("taken")), "old");
  // fs::exists follows links, so this looks at the dangling link's target: neither call may have
  // created a file through the link.
  EXPECT_FALSE(fs::exists(Path("nowhere")));

  ASSERT_FALSE(lanWritePrivateFile(Path("published"), "whole content"));
  EXPECT_EQ(Read(Path("published")), "whole content");
  EXPECT_EQ(Mode(Path("published")), 0600u);
  // Only the names this test made are in the folder: no temporary file is left.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"new", "taken", "dangling", "published"}));
}

// Opens one entry of each kind with the mode kept at an acceptable value where the kind is what is
// being tested.
TEST_F(LocalStateTest, OpeningAPrivateFileRefusesOtherKinds) {
  Write(Path("good"), "data", 0600);
  Write(Path("shared"), "data", 0644);
  // Mode 0400 is stricter than 0600 and is still refused, because the mode must match exactly.
  Write(Path("readonly"), "data", 0400);
  MakeDir(Path("folder"), 0700);
  ASSERT_EQ(::symlink(Path("good").c_str(), Path("link").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so the
  // test ends only if the open does not wait.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    base::Error want;  // empty: opens
  } cases[] = {
      {"good", {}},
      {"shared", kLanStateNotPrivate},
      {"readonly", kLanStateNotPrivate},
      {"folder", kLanPairingFileKind},
      {"link", kLanPairingFileKind},
      {"fifo", kLanPairingFileKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = lanOpenPrivateFile(Path(c.name));
    if (!c.want) {
      ASSERT_TRUE(opened) << opened.error().Message();
      char buf[8] = {};
      EXPECT_EQ(::read(opened->get(), buf, sizeof buf), 4);
      EXPECT_FALSE(lanWindowsVerify(Path(c.name), false));
      // The same good file fails when a folder is expected, which shows that the kind is checked
      // against the argument.
      EXPECT_TRUE(base::Is(lanWindowsVerify(Path(c.name), true), kLanStateKind));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Message(), c.want.Message());
    }
  }
  auto missing = lanOpenPrivateFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::fsutil::kNotExist));
}

// Reads the two files back independently and compares them with the returned value, then loads the
// folder again with different arguments.
TEST_F(LocalStateTest, IdentityIsMadeOnceAndLoadedAfter) {
  const std::string folder = Path("link-state");
  auto made =
      lanCertificate(folder, "192.168.50.4", base::Time::FromUnixSeconds(kLocalStateLeapNoon));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "/certificate.pem"), 0600u);
  EXPECT_EQ(Mode(folder + "/private-key.pem"), 0600u);
  EXPECT_EQ(made->certificate_path, folder + "/certificate.pem");
  EXPECT_EQ(made->private_key_path, folder + "/private-key.pem");

  const std::string key_text = Read(folder + "/private-key.pem");
  auto pkcs8 = base::crypto::PemDecodeOne("PRIVATE KEY", key_text);
  ASSERT_TRUE(pkcs8) << "the key file is one PKCS #8 block";
  const std::string cert_text = Read(folder + "/certificate.pem");
  auto der = base::crypto::PemDecodeOne("CERTIFICATE", cert_text);
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, made->certificate_der);
  // The check returns an error, so false means that the key on disk belongs to the certificate.
  EXPECT_FALSE(base::crypto::CheckCertificateKeyPair(*der, *pkcs8));

  auto info = base::crypto::ParseCertificate(*der);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subject_common_name, "Velmaris local field link");
  EXPECT_EQ(info->ip_addresses, std::vector<std::string>{"192.168.50.4"});
  // One minute before the given time, 1835438340, so a peer whose clock runs slightly behind still
  // finds the certificate valid.
  EXPECT_EQ(info->not_before, kLocalStateLeapNoon - 60);
  EXPECT_EQ(info->not_after, kLocalStateTenYearsOn);
  EXPECT_EQ(made->not_after, base::Time::FromUnixSeconds(kLocalStateTenYearsOn));
  EXPECT_TRUE(info->p256_key && info->signed_by_own_key && !info->is_ca);

  // Later starts, for whatever address and time, load the same identity.
  auto loaded =
      lanCertificate(folder, "10.9.9.9", base::Time::FromUnixSeconds(kLocalStateLeapNoon + 999));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The address and time differ from the first call, so a certificate made anew could not be byte
  // for byte the same.
  EXPECT_EQ(loaded->certificate_der, made->certificate_der);
  EXPECT_EQ(loaded->private_key_pem, key_text);
  EXPECT_EQ(Read(folder + "/certificate.pem"), cert_text);
}

// Builds folders from parts of two genuine identities, so each case fails for its named reason and
// not for made-up content. The file names in the folder must be the same before and after.
TEST_F(LocalStateTest, HalfAnIdentityOrForeignFilesAreNeverReplaced) {
  const base::Time now = base::Time::FromUnixSeconds(kLocalStateLeapNoon);
  auto a = lanCertificate(Path("a"), "10.0.0.1", now);
  auto b = lanCertificate(Path("b"), "10.0.0.2", now);
  ASSERT_TRUE(a && b);
  const std::string cert_a = Read(Path("a/certificate.pem"));
  const std::string key_b = Read(Path("b/private-key.pem"));

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    base::Error want;
  };
  const Case cases[] = {
      {"certificate only",
       [&](const std::string& f) { Write(f + "/certificate.pem", cert_a, 0600); },
       kLanTlsIncomplete},
      {"key only", [&](const std::string& f) { Write(f + "/private-key.pem", key_b, 0600); },
       kLanTlsIncomplete},
      {"key is a folder",
       [&](const std::string& f) {
         Write(f + "/certificate.pem", cert_a, 0600);
         MakeDir(f + "/private-key.pem", 0700);
       },
       kLanTlsFilesNotPrivate},
      {"key readable by others",
       [&](const std::string& f) {
         Write(f + "/certificate.pem", cert_a, 0600);
         Write(f + "/private-key.pem", key_b, 0644);
       },
       kLanTlsFilesNotPrivate},
      {"certificate is a link",
       [&](const std::string& f) {
         ASSERT_EQ(::symlink(Path("a/certificate.pem").c_str(), (f + "/certificate.pem").c_str()),
                   0);
         Write(f + "/private-key.pem", key_b, 0600);
       },
       kLanTlsFilesNotPrivate},
      {"key of another identity",
       [&](const std::string& f) {
         Write(f + "/certificate.pem", cert_a, 0600);
         Write(f + "/private-key.pem", key_b, 0600);
       },
       base::crypto::kKeyCertificateMismatch},
      {"two certificates in the file",
       [&](const std::string& f) {
         // The key does not match cert_a either, so expecting kInvalidPem also fixes the order:
         // the PEM form is judged before the key pair.
         Write(f + "/certificate.pem", cert_a + cert_a, 0600);
         Write(f + "/private-key.pem", key_b, 0600);
       },
       base::crypto::kInvalidPem},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("case" + std::to_string(n++));
    // The folder itself is private, so the error has to come from the files inside it.
    MakeDir(folder, 0700);
    c.make(folder);
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(folder)) before.insert(e.path().filename());
    auto got = lanCertificate(folder, "10.0.0.3", now);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(folder)) after.insert(e.path().filename());
    EXPECT_EQ(after, before);
  }
  // The link case pointed at this file; unchanged content shows that nothing was written through
  // the link.
  EXPECT_EQ(Read(Path("a/certificate.pem")), cert_a);
}

// The key file is written first; a certificate write that fails (here: the file size limit,
// between the two files' sizes) must take the key file away again, or every later start would
// refuse the folder as half an identity.
TEST_F(LocalStateTest, FailedCertificateWriteRemovesTheKeyItWrote) {
  const std::string folder = Path("state");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with EFBIG instead, an ordinary error the code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered: an unprivileged process could not raise the hard limit again.
  struct rlimit small = old_limit;
  small.rlim_cur = 400;  // a P-256 PKCS #8 PEM is about 240 bytes, the certificate over 500
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed =
      lanCertificate(folder, "10.1.1.1", base::Time::FromUnixSeconds(kLocalStateLeapNoon));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler apply to the whole process, so both are restored before the result is
  // asserted; a failing ASSERT would return first and leave them set for later tests.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::is_empty(folder));

  // A key file left behind would make this second attempt fail with kLanTlsIncomplete.
  auto made = lanCertificate(folder, "10.1.1.1", base::Time::FromUnixSeconds(kLocalStateLeapNoon));
  EXPECT_TRUE(made) << made.error().Message();
}

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. The
// 64 draws must all differ, which a constant or repeating source would fail.
TEST(LocalStateSecret, IsFortyThreeBase64UrlCharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto secret = lanSecret();
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 43u);
    for (char c : *secret) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    }
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace executionbilling::fieldlink
