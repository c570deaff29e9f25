// IdIndex: a set of ids (or a map from id to a small value) for the document's uniqueness and
// reference checks, which look up tens of thousands of ids per document. Open addressing in one
// array, so that a lookup allocates nothing and an insert allocates only to grow. Keys are views:
// the texts must outlive the index. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace varnestras::document {

template <typename V = bool>
class IdIndex {
 public:
  // Room for n ids without growing.
  explicit IdIndex(std::size_t n = 0) { Resize(CapacityFor(n)); }

  // The value of id, inserting value when id is new; second tells whether it was.
  std::pair<V*, bool> Insert(std::string_view id, V value = V()) {
    if (2 * (size_ + 1) > slots_.size()) Resize(slots_.size() * 2);
    Slot& s = Probe(id);
    if (s.used) return {&s.value, false};
    s = Slot{id, std::move(value), true};
    ++size_;
    return {&s.value, true};
  }
  const V* Find(std::string_view id) const {
    const Slot& s = const_cast<IdIndex*>(this)->Probe(id);
    return s.used ? &s.value : nullptr;
  }
  bool Contains(std::string_view id) const { return Find(id) != nullptr; }

 private:
  struct Slot {
    std::string_view key;
    V value{};
    bool used = false;
  };

  static std::size_t CapacityFor(std::size_t n) {
    std::size_t c = 16;
    while (c < 2 * n) c *= 2;
    return c;
  }

  // Every byte goes into the hash, eight at a time: ids of one document often share all but a few
  // bytes, wherever those are.
  static std::uint64_t Hash(std::string_view s) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
    std::size_t i = 0;
    auto mix = [&](std::uint64_t w) {
      h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    };
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      mix(w);
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      mix(w);
    }
    return h ^ (h >> 29);
  }

  Slot& Probe(std::string_view id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash(id) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used || s.key == id) return s;
    }
  }

  void Resize(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (Slot& s : old) {
      if (s.used) Probe(s.key) = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace varnestras::document
