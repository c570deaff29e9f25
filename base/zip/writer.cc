/*
 * Builds a zip archive in memory with libzip. Add registers entries and keeps their data;
 * compression and writing wait for Finish, which closes the archive into a buffer and copies that
 * out. State owns the libzip handles and the data until then. After a successful Finish, or when
 * the constructor could not set up the archive, both calls return an error.
 */
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "base/zip/zip.h"

namespace base::zip {

// A fixed time stamp (1980-01-01, the first the format can hold): the same entries always give
// the same bytes, which keeps written workbooks and their digests reproducible.
constexpr time_t kEntryTime = 315532800;

struct Writer::State {
  zip_source_t* target = nullptr;
  zip_t* archive = nullptr;
  zip_uint32_t level = 0;  // libzip's default
  // libzip reads an entry's data only when the archive is closed.
  std::deque<std::string> data;

  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (target != nullptr) zip_source_free(target);
  }
};

Writer::Writer(int compression_level) : Writer() {
  // Levels out of range are pulled in, so 0 becomes 1 and 12 becomes 9; the stored 0 keeps meaning
  // the default.
  state_->level = static_cast<zip_uint32_t>(std::clamp(compression_level, 1, 9));
}

Writer::Writer() : state_(std::make_unique<State>()) {
  zip_error_t error;
  zip_error_init(&error);
  state_->target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (state_->target != nullptr) {
    // The archive takes over one reference, which zip_close releases; this second one keeps the
    // buffer readable for Finish.
    zip_source_keep(state_->target);
    state_->archive = zip_open_from_source(state_->target, ZIP_TRUNCATE, &error);
  }
  zip_error_fini(&error);
}
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

base::Error Writer::Add(std::string_view name, std::string_view data, bool deflate) {
  if (state_ == nullptr || state_->archive == nullptr) return base::Error("zip writer unusable");
  // The source points at this string without copying it. A deque does not move its elements when
  // it grows at the end, so the pointer holds until the archive is closed.
  const std::string& kept = state_->data.emplace_back(data);
  zip_source_t* source = zip_source_buffer(state_->archive, kept.data(), kept.size(), 0);
  if (source == nullptr)
    return base::Error("zip add: " + std::string(zip_strerror(state_->archive)));
  const zip_int64_t index =
      zip_file_add(state_->archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // Only a successful zip_file_add takes over the source, so it is freed here but not on the
    // error path below.
    zip_source_free(source);
    return base::Error("zip add: " + std::string(zip_strerror(state_->archive)));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(state_->archive, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                               deflate ? state_->level : 0) != 0 ||
      zip_file_set_mtime(state_->archive, i, kEntryTime, 0) != 0)
    return base::Error("zip add: " + std::string(zip_strerror(state_->archive)));
  return {};
}

base::Result<std::string> Writer::Finish() {
  if (state_ == nullptr || state_->archive == nullptr) return base::Fail("zip writer unusable");
  if (zip_close(state_->archive) != 0)
    return base::Fail("zip close: " + std::string(zip_strerror(state_->archive)));
  // zip_close has freed the archive; if the pointer stayed, ~State would discard it a second time.
  state_->archive = nullptr;
  zip_source_t* target = state_->target;
  std::string out;
  if (zip_source_open(target) != 0) return base::Fail("zip finish: cannot reopen the archive");
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_source_read(target, buffer, sizeof buffer);
    if (n < 0) {
      zip_source_close(target);
      return base::Fail("zip finish: cannot read the archive");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  zip_source_close(target);
  state_.reset();
  return out;
}

}  // namespace base::zip
