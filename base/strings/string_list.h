// StringList holds a list of short texts back to back in one buffer, with where each ends: a
// list of tens of thousands of ids (a document's references to its lines) then costs two
// allocations instead of one for each id, and as many frees. Elements are read as string_views,
// valid until the list next changes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace base::strings {

class StringList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return (*list_)[i_]; }
    std::string_view operator[](difference_type n) const { return (*list_)[i_ + n]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {list_, i_++}; }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return {list_, i_--}; }
    const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.i_ - b.i_; }
    friend bool operator==(const_iterator a, const_iterator b) { return a.i_ == b.i_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.i_ <=> b.i_; }

   private:
    friend class StringList;
    const_iterator(const StringList* list, difference_type i) : list_(list), i_(i) {}
    const StringList* list_ = nullptr;
    difference_type i_ = 0;
  };

  StringList() = default;
  StringList(std::initializer_list<std::string_view> items) {
    for (std::string_view s : items) push_back(s);
  }
  template <typename Range>
  static StringList From(const Range& items) {
    StringList out;
    for (const auto& s : items) out.push_back(std::string_view(s));
    return out;
  }

  // Room for n elements of bytes in all.
  void reserve(std::size_t n, std::size_t bytes) {
    ends_.reserve(n);
    text_.reserve(bytes);
  }
  void push_back(std::string_view s) {
    text_.append(s);
    ends_.push_back(text_.size());
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  std::string_view front() const { return (*this)[0]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::ptrdiff_t>(size())}; }
  // The bytes of every element together.
  std::size_t text_size() const { return text_.size(); }

  friend bool operator==(const StringList& a, const StringList& b) {
    return a.ends_ == b.ends_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

}  // namespace base::strings
