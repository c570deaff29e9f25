// IdIndex: a set of ids (or a map from id to a small value) for the document's uniqueness and
// reference checks, which look up tens of thousands of ids per document. Open addressing over a
// table of eight-byte slots that point into the ids in insertion order, so that the table stays
// small enough for the caches, a lookup allocates nothing and an insert allocates only to grow.
// Keys are views: the texts must outlive the index. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace varnestras::document {

// a == b for the short texts of documents (member names, ids), with fixed-size loads that the
// compiler keeps inline rather than a call into the library per comparison.
inline bool SameText(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (word(a.data() + i) != word(b.data() + i)) return false;
    }
    return word(a.data() + n - 8) == word(b.data() + n - 8);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <typename V = bool>
class IdIndex {
 public:
  // Room for n ids without growing.
  explicit IdIndex(std::size_t n = 0) {
    keys_.reserve(n);
    values_.reserve(n);
    slots_.resize(CapacityFor(n));
  }

  // The value of id, inserting value when id is new; second tells whether it was.
  std::pair<V*, bool> Insert(std::string_view id, V value = V()) {
    if (3 * (keys_.size() + 1) > 2 * slots_.size()) Grow();
    const std::uint64_t h = Hash(id);
    Slot& s = Probe(id, h);
    if (s.tag != 0) return {&values_[s.index].value, false};
    s = Slot{Tag(h), static_cast<std::uint32_t>(keys_.size())};
    keys_.push_back(id);
    values_.push_back(Boxed{std::move(value)});
    return {&values_.back().value, true};
  }
  const V* Find(std::string_view id) const {
    const Slot& s = const_cast<IdIndex*>(this)->Probe(id, Hash(id));
    return s.tag != 0 ? &values_[s.index].value : nullptr;
  }
  bool Contains(std::string_view id) const { return Find(id) != nullptr; }

  // Find for ids that mostly come in the order they were inserted, as a discount's rows come in
  // the order of the tree: the two ids inserted after the last one found (start with last = -1)
  // are tried before the table.
  const V* FindNext(std::string_view id, std::size_t& last) const {
    for (std::size_t i = last + 1; i <= last + 2 && i < keys_.size(); ++i) {
      if (SameText(keys_[i], id)) {
        last = i;
        return &values_[i].value;
      }
    }
    const Slot& s = const_cast<IdIndex*>(this)->Probe(id, Hash(id));
    if (s.tag == 0) return nullptr;
    last = s.index;
    return &values_[s.index].value;
  }

 private:
  struct Slot {
    // High bits of the key's hash, never 0 in a used slot: most slots of other keys are passed
    // over without reading their text.
    std::uint32_t tag = 0;
    std::uint32_t index = 0;  // into keys_ and values_
  };

  static std::uint32_t Tag(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash >> 32) | 1;
  }

  // At most two thirds full.
  static std::size_t CapacityFor(std::size_t n) {
    std::size_t c = 16;
    while (2 * c < 3 * n) c *= 2;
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
      // The last eight bytes again where there are eight (a fixed-size copy, not a call).
      std::uint64_t w = 0;
      if (s.size() >= 8) {
        std::memcpy(&w, s.data() + s.size() - 8, 8);
      } else {
        for (; i < s.size(); ++i) w = (w << 8) | static_cast<unsigned char>(s[i]);
      }
      mix(w);
    }
    // The slot comes from the low bits, which the multiplications above fill only from the low
    // bits of each word: a full avalanche brings every byte down to them.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
  }

  Slot& Probe(std::string_view id, std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = Tag(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.tag == 0 || (s.tag == tag && SameText(keys_[s.index], id))) return s;
    }
  }

  void Grow() {
    slots_.assign(slots_.size() * 2, Slot{});
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const std::uint64_t h = Hash(keys_[k]);
      Probe(keys_[k], h) = Slot{Tag(h), static_cast<std::uint32_t>(k)};
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> keys_;
  // Boxed, so that V = bool gets a plain vector.
  struct Boxed {
    V value;
  };
  std::vector<Boxed> values_;
};

}  // namespace varnestras::document
