// The items an import produced, kept packed: each item's texts back to back
// with their lengths, in a few large wiping blocks. A VaultItem costs about
// 1.4 KiB before its texts, while a CSV row is often a few dozen bytes, so
// holding whole items would cost many times the file; packed, an item costs
// little more than its texts. Items come out one at a time as VaultItem
// copies. A plain value; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <vector>

#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

class ImportedItems {
 public:
  // Reads the items in order; dereferencing unpacks a copy.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = VaultItem;
    using difference_type = std::ptrdiff_t;
    using reference = VaultItem;
    using pointer = void;

    const_iterator() = default;
    VaultItem operator*() const { return (*items_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class ImportedItems;
    const_iterator(const ImportedItems* items, std::size_t index) : items_(items), index_(index) {}
    const ImportedItems* items_ = nullptr;
    std::size_t index_ = 0;
  };

  void push_back(const VaultItem& item);

  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }
  // A copy of item i, equal to the one that was added.
  VaultItem operator[](std::size_t i) const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // Every item unpacked, for callers that store them all at once.
  std::vector<VaultItem> to_vector() const;

 private:
  struct Slot {
    std::uint32_t block;
    std::uint32_t offset;
  };
  std::vector<SecretString> blocks_;  // filled in order; none ever grows after it is made
  std::deque<Slot> slots_;            // a deque, so growing it never copies it
};

}  // namespace zu::pass
