// Reading ZIP archives held in memory (XLSX packages are ZIP archives). Nothing is extracted to
// disk and no entry name is used as a path.
//
// Decompression is bounded twice, because the central directory is written by whoever sent the
// file: an entry stream never yields more bytes than the entry declares (one that would is an
// error, not a silently cut entry), and all streams of one archive together never yield more
// than its Limits allow. Together with a check of the declared sizes before anything is opened,
// this keeps a ZIP bomb from costing more than the caps, whatever its compression ratio.
//
// An Archive and its streams belong to one thread at a time; the bytes it was opened over must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace base::zip {

// An entry streamed past its declared size, or past one of the archive's limits.
inline const base::Error kEntryTooLong = base::Sentinel("zip entry longer than declared");
inline const base::Error kLimitExceeded = base::Sentinel("zip expanded size limit exceeded");

// One central-directory record, as stored.
struct Entry {
  std::string name;         // the stored name bytes, unchanged
  bool encrypted = false;   // general-purpose flag bit 0
  bool directory = false;   // a trailing slash or a directory attribute
  std::uint64_t size = 0;   // declared uncompressed size
  std::uint64_t index = 0;  // position in the central directory
};

// Caps on what the streams of one archive may yield: per entry and in all.
struct Limits {
  std::uint64_t entry_bytes = UINT64_MAX;
  std::uint64_t total_bytes = UINT64_MAX;
};

class Archive;

// The decompressed bytes of one entry, read in pieces.
class EntryStream {
 public:
  ~EntryStream();
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;

  // Up to size bytes into buffer; 0 at the end. Past the declared size or a limit: kEntryTooLong
  // or kLimitExceeded; a damaged entry (bad CRC, broken deflate data): the archive's error.
  base::Result<std::size_t> Read(char* buffer, std::size_t size);

 private:
  friend class Archive;

 public:
  struct State;

 private:
  explicit EntryStream(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

class Archive {
 public:
  // Opens bytes as a ZIP archive and lists its central directory in stored order.
  static base::Result<Archive> Open(std::string_view bytes, Limits limits = {});
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  const std::vector<Entry>& Entries() const noexcept;
  // The index of the first entry named exactly name, or -1.
  std::int64_t Find(std::string_view name) const noexcept;
  // A stream of entry index (an index of Entries()).
  base::Result<EntryStream> OpenEntry(std::uint64_t index) const;
  // The whole entry when it yields at most max_bytes; more is kLimitExceeded.
  base::Result<std::string> ReadEntry(std::uint64_t index, std::size_t max_bytes) const;

 public:
  struct State;  // shared with the entry streams

 private:
  explicit Archive(std::shared_ptr<State> state) noexcept;
  std::shared_ptr<State> state_;
};

// zlib's own default level, a good trade for files written while a user waits.
inline constexpr int kDefaultCompressionLevel = 6;

// Builds a ZIP archive in memory (the export's workbooks and test packages).
class Writer {
 public:
  // Deflated entries at libzip's default, its best compression (level 9).
  Writer();
  // Deflated entries at compression_level, from 1 (fastest) to 9 (smallest). For the exported
  // workbooks, level 9 costs about three times the time of level 6 for about one per cent.
  explicit Writer(int compression_level);
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  // Adds an entry with deflate (or stored when deflate is false); entries keep the order added.
  base::Error Add(std::string_view name, std::string_view data, bool deflate = true);
  // The finished archive. The writer is spent afterwards.
  base::Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base::zip
