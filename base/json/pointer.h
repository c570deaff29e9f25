// JSON pointers (RFC 6901) for error paths: "/items/0/code", with "~" written "~0" and "/"
// written "~1" inside a key. The empty pointer names the whole document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::json {

// parent + "/" + key with the key escaped.
std::string PointerAppend(std::string_view parent, std::string_view key);
// parent + "/" + index.
std::string PointerAppend(std::string_view parent, size_t index);
// The pointer's escaping of one key.
std::string PointerEscape(std::string_view key);

// A pointer kept as a link to its parent's, for walks over large documents that name a place only
// when it is wrong: making one costs no allocation, and String writes it out. A link refers to
// its parent and to its key's bytes, which must outlive it (links live on the walk's stack).
class PointerLink {
 public:
  // The whole document ("").
  PointerLink() noexcept = default;
  PointerLink(const PointerLink& parent, std::string_view key) noexcept
      : parent_(&parent), key_(key) {}
  PointerLink(const PointerLink& parent, size_t index) noexcept
      : parent_(&parent), index_(index), is_index_(true) {}

  std::string String() const;

 private:
  void AppendTo(std::string& out) const;

  const PointerLink* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  bool is_index_ = false;
};

}  // namespace base::json
