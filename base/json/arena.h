// The memory of one parsed tree (private to this package): blocks handed out front to back and
// freed together with the tree's root. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base::json::internal {

class Arena {
 public:
  // first_block: the bytes to take at once, from the size of the text to parse.
  explicit Arena(size_t first_block) noexcept
      : next_block_(first_block < 256 ? 256 : first_block) {}
  Arena(const Arena&) = delete;
  // Where the tree's root was in its text: the root keeps the arena where others keep a span.
  uint32_t root_begin = 0;
  uint32_t root_end = 0;
  // The length of that text.
  size_t text_size = 0;
  // The text itself when the tree was parsed from a text handed over to it, which its strings,
  // keys and numbers then point into.
  std::string text;

  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // n bytes for text, unaligned.
  char* Bytes(size_t n) {
    if (static_cast<size_t>(end_ - next_) < n) Grow(n);
    char* p = next_;
    next_ += n;
    return p;
  }

  // Room for n objects of T (Value, Member), aligned for them; the caller constructs them.
  template <typename T>
  T* Array(size_t n) {
    static_assert(alignof(T) <= kAlign);
    const size_t bytes = n * sizeof(T);
    const auto misalign = reinterpret_cast<uintptr_t>(next_) & (kAlign - 1);
    size_t pad = misalign == 0 ? 0 : kAlign - misalign;
    if (static_cast<size_t>(end_ - next_) < pad + bytes) {
      Grow(bytes);
      pad = 0;
    }
    char* p = next_ + pad;
    next_ = p + bytes;
    return reinterpret_cast<T*>(p);
  }

 private:
  static constexpr size_t kAlign = 8;
  struct Block {
    Block* previous;
  };
  void Grow(size_t at_least);

  char* next_ = nullptr;
  char* end_ = nullptr;
  Block* last_ = nullptr;
  size_t next_block_;
};

}  // namespace base::json::internal
