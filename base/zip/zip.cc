/*
 * Reads a zip archive held in memory with libzip. Open lists the entries once, OpenEntry gives a
 * stream over one of them, and ReadEntry drains such a stream into a string. Streams share the
 * archive's State, which therefore lives until the last of them is gone, and add to one common
 * byte count. A declared size is only a claim: Read checks the bytes that really come out against
 * it and against both limits.
 */
#include "base/zip/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <utility>

namespace base::zip {
namespace {

// Copies the message out of error, so callers run it before zip_error_fini.
base::Error ZipError(zip_error_t* error, std::string_view stage) {
  base::Error err(std::string(stage) + ": " + zip_error_strerror(error));
  return err;
}

bool IsDirectory(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // The high 16 bits hold the Unix mode: 0x41ED0000 shifts to 0x41ED, octal 040755, whose type
  // bits say directory.
  if (opsys == ZIP_OPSYS_UNIX) return ((attributes >> 16) & S_IFMT) == S_IFDIR;
  if (opsys == ZIP_OPSYS_DOS) return (attributes & 0x10) != 0;
  return false;
}

}  // namespace

struct Archive::State {
  zip_t* archive = nullptr;
  std::vector<Entry> entries;
  Limits limits;
  // Shared by every stream of the archive: the total cap is on all of them together.
  std::uint64_t yielded = 0;

  ~State() {
    if (archive != nullptr) zip_discard(archive);
  }
};

struct EntryStream::State {
  std::shared_ptr<Archive::State> archive;
  zip_file_t* file = nullptr;
  std::uint64_t declared = 0;
  std::uint64_t read = 0;

  // Runs before the archive member gives up its share, so the libzip archive is still open when
  // the file is closed.
  ~State() {
    if (file != nullptr) zip_fclose(file);
  }
};

EntryStream::EntryStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
EntryStream::~EntryStream() = default;
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;

base::Result<std::size_t> EntryStream::Read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (size == 0) return 0;
  // Ask for one byte beyond the declared end, so that an entry that goes on is caught rather
  // than cut short without notice.
  const std::uint64_t room = s.declared - s.read + 1;
  // With 10 bytes declared and 10 read, room is 1: a true end gives 0 bytes, while an eleventh
  // makes read 11 and fails. Another call then has room 0, reads nothing and fails the same way.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  const zip_int64_t got = zip_fread(s.file, buffer, want);
  if (got < 0) return base::Fail("zip entry: " + std::string(zip_file_strerror(s.file)));
  const auto n = static_cast<std::uint64_t>(got);
  s.read += n;
  if (s.read > s.declared) return base::Fail(kEntryTooLong);
  s.archive->yielded += n;
  // Reaching a limit exactly is allowed. yielded never goes down, so once the total is passed, the
  // archive's other streams fail too; reading an entry twice counts it twice.
  if (s.read > s.archive->limits.entry_bytes || s.archive->yielded > s.archive->limits.total_bytes)
    return base::Fail(kLimitExceeded);
  return static_cast<std::size_t>(n);
}

Archive::Archive(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

base::Result<Archive> Archive::Open(std::string_view bytes, Limits limits) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller. libzip reads it in place, so bytes must outlive the
  // archive and its streams.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    base::Error err = ZipError(&error, "zip open");
    zip_error_fini(&error);
    return base::Fail(err);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with us; after a successful one the archive frees it.
    zip_source_free(source);
    base::Error err = ZipError(&error, "zip open");
    zip_error_fini(&error);
    return base::Fail(err);
  }
  zip_error_fini(&error);
  auto state = std::make_shared<State>();
  state->archive = archive;
  state->limits = limits;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  state->entries.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // Raw names are the stored bytes without conversion, and Find compares against those.
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0)
      return base::Fail("zip entry " + std::to_string(i) + ": " + zip_strerror(archive));
    Entry entry;
    entry.index = index;
    if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) entry.name = st.name;
    // An unknown size counts as 0, so Read refuses such an entry at its first byte.
    entry.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    entry.encrypted =
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    entry.directory = IsDirectory(archive, index, entry.name);
    // Entries are added in index order, so one index serves both libzip and this vector, as
    // OpenEntry needs.
    state->entries.push_back(std::move(entry));
  }
  return Archive(std::move(state));
}

const std::vector<Entry>& Archive::Entries() const noexcept { return state_->entries; }

std::int64_t Archive::Find(std::string_view name) const noexcept {
  // Among duplicate names the first entry wins.
  for (const Entry& e : state_->entries)
    if (e.name == name) return static_cast<std::int64_t>(e.index);
  return -1;
}

base::Result<EntryStream> Archive::OpenEntry(std::uint64_t index) const {
  if (index >= state_->entries.size()) return base::Fail("zip entry index out of range");
  zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
  if (file == nullptr)
    return base::Fail("zip entry: " + std::string(zip_strerror(state_->archive)));
  auto s = std::make_unique<EntryStream::State>();
  s->archive = state_;
  s->file = file;
  s->declared = state_->entries[index].size;
  return EntryStream(std::move(s));
}

base::Result<std::string> Archive::ReadEntry(std::uint64_t index, std::size_t max_bytes) const {
  auto stream = OpenEntry(index);
  if (!stream) return base::Fail(stream.error());
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    auto n = stream->Read(buffer, sizeof buffer);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past max_bytes. With a limit of 100,000, two
    // full buffers of 65,536 fail at the second, since 131,072 is over it.
    if (out.size() + *n > max_bytes) return base::Fail(kLimitExceeded);
    out.append(buffer, *n);
  }
}

}  // namespace base::zip
