// ByteView is a read-only view of bytes that accepts text and binary buffers alike, so that the
// encoders, hashes and MACs of base/ take a std::string, a std::string_view, a string literal, a
// std::vector<uint8_t>, a std::array<uint8_t, N> or a std::span<const uint8_t> without overloads.
// It does not own what it points at: keep the buffer alive while the view is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>

namespace base::encoding {

// A contiguous range of one-byte elements (char, unsigned char, uint8_t, std::byte). C arrays are
// left out on purpose: a string literal would otherwise bring its terminating NUL along.
template <typename R>
concept ByteRange = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                    !std::is_array_v<std::remove_cvref_t<R>> &&
                    sizeof(std::ranges::range_value_t<R>) == 1 &&
                    std::is_trivially_copyable_v<std::ranges::range_value_t<R>>;

class ByteView {
  static constexpr std::uint8_t kNoBytes[1] = {0};

 public:
  constexpr ByteView() noexcept = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) noexcept
      : data_(data ? data : kNoBytes), size_(size) {}
  // Any contiguous range of one-byte elements.
  template <ByteRange R>
  ByteView(const R& range) noexcept  // NOLINT(google-explicit-constructor)
      : ByteView(reinterpret_cast<const std::uint8_t*>(std::ranges::data(range)),
                 std::ranges::size(range)) {}
  // A NUL-terminated text, without its NUL.
  ByteView(const char* text) noexcept  // NOLINT(google-explicit-constructor)
      : ByteView(std::string_view(text)) {}

  // Never null, even when empty: C interfaces declared nonnull accept it.
  constexpr const std::uint8_t* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const std::uint8_t* begin() const noexcept { return data_; }
  constexpr const std::uint8_t* end() const noexcept { return data_ + size_; }
  constexpr std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  // The same bytes as text (no check that they are UTF-8).
  std::string_view chars() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_ = kNoBytes;
  std::size_t size_ = 0;
};

}  // namespace base::encoding
