/*
 * Headers are found by scanning the raw bytes for their signatures and are overwritten in place,
 * so the archive keeps its length and the offsets stored in it stay right.
 */
#include "base/zip/ziptest.h"

namespace base::ziptest {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;

// Little-endian; without the unsigned char casts, a byte from 0x80 up could sign-extend and spoil
// the higher bits.
std::uint32_t Get32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t Get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Calls edit(header offset, name offset, is central) for each header of an entry named name.
template <typename Edit>
bool ForEachHeader(std::string& archive, std::string_view name, Edit edit) {
  bool found = false;
  // 46 bytes is the fixed part of a central record, 30 that of a local header, so the bound covers
  // the field reads of both.
  for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
    const std::uint32_t sig = Get32(archive, at);
    std::size_t name_at = 0;
    std::size_t name_len = 0;
    if (sig == kLocalHeader) {
      name_len = Get16(archive, at + 26);
      name_at = at + 30;
    } else if (sig == kCentralHeader) {
      name_len = Get16(archive, at + 28);
      name_at = at + 46;
    } else {
      continue;
    }
    // A chance signature in entry data can carry any name length.
    if (name_at + name_len > archive.size()) continue;
    if (std::string_view(archive).substr(name_at, name_len) != name) continue;
    edit(at, name_at, sig == kCentralHeader);
    found = true;
  }
  return found;
}

}  // namespace

bool SetDeclaredSize(std::string& archive, std::string_view name, std::uint32_t size) {
  return ForEachHeader(archive, name, [&](std::size_t at, std::size_t, bool central) {
    // Only the uncompressed size changes; the data, its CRC and the compressed size stay. 1000 is
    // written as e8 03 00 00.
    Put32(archive, at + (central ? 24 : 22), size);
  });
}

bool RenameEntry(std::string& archive, std::string_view from, std::string_view to) {
  // Another length would shift all that follows; nothing has been changed yet at this point.
  if (from.size() != to.size()) return false;
  return ForEachHeader(archive, from, [&](std::size_t, std::size_t name_at, bool) {
    archive.replace(name_at, to.size(), to);
  });
}

}  // namespace base::ziptest
