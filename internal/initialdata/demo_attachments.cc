/*
 * Puts the demo PDF files under an attachment root and inserts the database rows that describe
 * them. Each file is written to a temporary name, synced and then hard-linked to a path derived
 * from its storage key; a file already there is accepted only if size and SHA-256 match. The
 * resulting storedDemoAttachment carries the measured size and digest to insertDemoAttachment, and
 * its created flag tells removeDemoAttachmentFiles which files this run made. Files lie outside
 * the database transaction, so a caller whose transaction fails has to remove them itself.
 */
#include "internal/initialdata/demo_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/fsutil/unique_fd.h"
#include "base/strings/quote.h"
#include "base/strings/strings.h"
#include "internal/initialdata/fixture_scripts.h"
#include "internal/initialdata/initialdata.h"

namespace initialdata {
namespace {

// Built on the first call and kept until the program ends. Stored attachments point at these
// elements, so the array must not be rebuilt or moved.
const std::array<demoAttachmentFixture, 3>& Fixtures() {
  // The storage key is the version id without its hyphens: version ...-8000-000000010201 has the
  // key ending in 8000000000010201. Keep the two in step when adding an entry.
  static const std::array<demoAttachmentFixture, 3> fixtures = {{
      {"00000000-0000-4024-8000-000000010101", "00000000-0000-4024-8000-000000010201",
       "00000000-0000-4024-8000-000000010301", "00000000-0000-4024-8000-000000007201",
       "00000000000040248000000000010201", "鋼板圍籬工程範圍及介面說明",
       "鋼板圍籬工程範圍及介面說明.pdf", demoFixtureFile("demo_fence_scope.pdf")},
      {"00000000-0000-4024-8000-000000010102", "00000000-0000-4024-8000-000000010202",
       "00000000-0000-4024-8000-000000010302", "00000000-0000-4024-8000-000000007202",
       "00000000000040248000000000010202", "工地大門工程範圍及介面說明",
       "工地大門工程範圍及介面說明.pdf", demoFixtureFile("demo_site_gate_scope.pdf")},
      {"00000000-0000-4024-8000-000000010103", "00000000-0000-4024-8000-000000010203",
       "00000000-0000-4024-8000-000000010303", "00000000-0000-4024-8000-000000007203",
       "00000000000040248000000000010203", "臨時配電工程範圍及介面說明",
       "臨時配電工程範圍及介面說明.pdf", demoFixtureFile("demo_temporary_power_scope.pdf")},
  }};
  return fixtures;
}

std::string HexDigest(base::crypto::Sha256Hasher& hasher) {
  const base::crypto::Sha256Digest digest = hasher.Finish();
  return base::encoding::HexEncode(digest);
}

std::string FixtureDigest(const demoAttachmentFixture& fixture) {
  return base::crypto::Sha256Hex(fixture.content);
}

// Builds on ErrAttachmentResidueMismatch and puts its text first, then the quoted path and the
// reason.
base::Error Mismatch(const std::string& path, std::string_view what) {
  return base::WithMessage(ErrAttachmentResidueMismatch, ErrAttachmentResidueMismatch.Message() +
                                                             " at " + base::strings::Quote(path) +
                                                             ": " + std::string(what));
}

// Removes the temporary name on every way out of a write.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  // The result is ignored, since the name may not exist when open failed. After a successful link
  // this drops only the second name; the file stays under its final path.
  ~TemporaryName() { ::unlink(path_.c_str()); }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

base::Error attachmentErrno(std::string_view stage, int err) {
  // A missing file gets the kNotExist kind, which callers can test with base::Is; other errno
  // values become plain text.
  if (err == ENOENT) return base::Wrap(base::fsutil::kNotExist, std::string(stage));
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

std::span<const demoAttachmentFixture> demoAttachmentFixtures() { return Fixtures(); }

// Reads the whole file and compares it with the fixture. The result points at the fixture passed
// in, which must therefore outlive it.
base::Result<storedDemoAttachment> readMatchingDemoAttachment(
    const std::string& path, const demoAttachmentFixture& fixture) {
  base::Result<base::fsutil::RegularFile> file =
      base::fsutil::OpenRegularFile(path, base::fsutil::FinalLink::kFollow);
  if (!file) {
    if (base::Is(file.error(), base::fsutil::kNotRegular)) {
      return base::Fail(Mismatch(path, "file is not regular"));
    }
    return base::Fail(file.error());
  }
  const base::fsutil::UniqueFd& fd = file->fd;
  base::crypto::Sha256Hasher hasher;
  std::int64_t size = 0;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal may interrupt read before it delivers anything; the read is simply repeated and
    // neither the hash nor the size has changed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(base::Wrap(attachmentErrno("read", errno),
                                   "read demo attachment residue " + base::strings::Quote(path)));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed; a short read leaves older data in the rest of the
    // buffer.
    hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    size += n;
  }
  const std::string digest = HexDigest(hasher);
  const std::string want = FixtureDigest(fixture);
  const auto want_size = static_cast<std::int64_t>(fixture.content.size());
  if (size != want_size || digest != want) {
    return base::Fail(Mismatch(path, "size " + std::to_string(size) + " want " +
                                         std::to_string(want_size) + ", sha256 " + digest +
                                         " want " + want));
  }
  // created stays false because the file was there before, so a later clean-up will not delete it.
  return storedDemoAttachment{
      .fixture = &fixture, .path = path, .size = size, .sha256 = digest, .created = false};
}

// Three outcomes: true with out filled, false when nothing is at the path, and an error for a file
// that cannot be read or differs. out is untouched in the last two.
base::Result<bool> readExistingDemoAttachment(const std::string& path,
                                              const demoAttachmentFixture& fixture,
                                              storedDemoAttachment& out) {
  auto found = readMatchingDemoAttachment(path, fixture);
  if (!found) {
    if (base::Is(found.error(), base::fsutil::kNotExist)) return false;
    return base::Fail(found.error());
  }
  out = std::move(*found);
  return true;
}

base::Result<storedDemoAttachment> writeDemoAttachmentFile(std::string_view root,
                                                           const demoAttachmentFixture& fixture) {
  const std::string_view key = fixture.storageKey;
  // The first two pairs of key characters name the directories, so key abcd... is stored as
  // root/ab/cd/abcd...
  const std::string dir =
      base::fsutil::JoinPath({base::fsutil::CleanPath(root), key.substr(0, 2), key.substr(2, 2)});
  const std::string path = base::fsutil::JoinPath({dir, key});
  if (base::Error err = base::fsutil::EnsureDir(dir, 0750)) return base::Fail(err);

  storedDemoAttachment existing;
  auto found = readExistingDemoAttachment(path, fixture, existing);
  if (!found) return base::Fail(found.error());
  // A matching file from an earlier run ends the work here, which makes repeated runs harmless to
  // the stored files.
  if (*found) return existing;

  // Eight random bytes give sixteen hex digits, so attempts running side by side do not share a
  // temporary name; O_EXCL turns a clash into an error instead of an overwrite.
  const std::string suffix = base::encoding::HexEncode(base::crypto::RandomBytes(8));
  TemporaryName temp(base::fsutil::JoinPath({dir, "." + std::string(key) + ".tmp-" + suffix}));
  base::fsutil::UniqueFd fd(
      ::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return base::Fail(attachmentErrno("create " + temp.path(), errno));
  base::crypto::Sha256Hasher hasher;
  hasher.Update(fixture.content);
  if (base::Error err = base::fsutil::WriteAll(fd.get(), fixture.content)) {
    return base::Fail(base::Wrap(err, "write " + temp.path()));
  }
  // The content is flushed before the link, so the final name is not given to bytes that have yet
  // to reach the disk.
  if (::fsync(fd.get()) != 0) return base::Fail(attachmentErrno("sync " + temp.path(), errno));
  // Release gives up the descriptor first, so that the destructor does not close it again, and the
  // explicit close lets a late write error be reported.
  if (::close(fd.Release()) != 0) return base::Fail(attachmentErrno("close " + temp.path(), errno));

  // link fails if the final name exists, where rename would silently replace the file. The final
  // path thus appears at once with its full content.
  if (::link(temp.path().c_str(), path.c_str()) != 0) {
    const int err = errno;
    // Another attempt linked its copy first: it is used when it is the same document.
    if (err == EEXIST) return readMatchingDemoAttachment(path, fixture);
    return base::Fail(attachmentErrno("link " + path, err));
  }
  return storedDemoAttachment{.fixture = &fixture,
                              .path = path,
                              .size = static_cast<std::int64_t>(fixture.content.size()),
                              .sha256 = HexDigest(hasher),
                              .created = true};
}

// Writes all files or reports an error after trying to take back the ones it made.
base::Result<std::vector<storedDemoAttachment>> writeDemoAttachmentFiles(std::string_view root) {
  const std::string_view trimmed = base::strings::Trim(root, base::strings::kAsciiSpace);
  if (trimmed.empty()) return base::Fail("attachment root is required");
  std::vector<storedDemoAttachment> stored;
  for (const demoAttachmentFixture& fixture : demoAttachmentFixtures()) {
    auto one = writeDemoAttachmentFile(trimmed, fixture);
    // The fixture that failed is not in the list, only those finished before it. If the removal
    // fails too, its errors are joined to the cause.
    if (!one) return base::Fail(base::Join({one.error(), removeDemoAttachmentFiles(stored)}));
    stored.push_back(std::move(*one));
  }
  return stored;
}

// Goes from parent to child: the version row names the attachment, and the link row names both. It
// neither commits nor rolls back; after an error the caller must abandon the transaction.
base::Error insertDemoAttachment(const base::Context& ctx, base::pg::Tx& tx,
                                 const storedDemoAttachment& stored) {
  const demoAttachmentFixture& f = *stored.fixture;
  auto attachment = tx.Exec(ctx,
                            "INSERT INTO attachments (id, display_name, created_at, created_by) "
                            "VALUES ($1::uuid, $2, '2026-08-03T05:40:00Z', $3::uuid)",
                            f.attachmentID, f.displayName, kDemoV1MarkerID);
  if (!attachment) return attachment.error();
  auto version = tx.Exec(ctx,
                         "INSERT INTO attachment_versions (id, attachment_id, version_no, "
                         "storage_key, original_filename, mime_type, size_bytes, sha256, "
                         "created_at, created_by) VALUES ($1::uuid, $2::uuid, 1, $3, $4, "
                         "'application/pdf', $5, $6, '2026-08-03T05:40:00Z', $7::uuid)",
                         f.versionID, f.attachmentID, f.storageKey, f.filename, stored.size,
                         stored.sha256, kDemoV1MarkerID);
  if (!version) return version.error();
  auto link = tx.Exec(ctx,
                      "INSERT INTO quote_version_attachments (id, quote_version_id, "
                      "attachment_id, attachment_version_id, display_order, linked_at, "
                      "linked_by) VALUES ($1::uuid, $2::uuid, $3::uuid, $4::uuid, 0, "
                      "'2026-08-03T05:40:00Z', $5::uuid)",
                      f.linkID, f.quoteVersionID, f.attachmentID, f.versionID, kDemoV1MarkerID);
  if (!link) return link.error();
  return {};
}

// Files that were found and not made are skipped, and one already gone counts as removed. A
// failure does not stop the loop; the errors are gathered and returned together.
base::Error removeDemoAttachmentFiles(const std::vector<storedDemoAttachment>& stored) {
  std::vector<base::Error> errs;
  for (const storedDemoAttachment& s : stored) {
    if (!s.created) continue;
    if (::unlink(s.path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(
          attachmentErrno("remove demo attachment " + base::strings::Quote(s.path), errno));
    }
  }
  return base::Join(std::move(errs));
}

}  // namespace initialdata
