// Growable lists over an `Allocator`.
//
// `List<T>` holds trivial elements in one array that it owns and grows
// through its allocator (doubling, at least 8 elements).  It owns the array
// only, never what the elements point to, and releases it at scope end;
// `deinit` releases it early and may be called any number of times.  A
// list moves (the moved-from list owns nothing) or swaps its array with
// another list's, and never copies.  Appends report `OutOfMemory` by
// value and leave the list as it was.
// `toOwnedSlice` hands the elements over as an array of exactly `size()`
// entries and leaves the list empty.
//
// Byte strings: a `StringList` owns its array only; its strings are views
// that someone else owns (the inline tokens view the receive buffer).  An
// `OwnedStringList` owns its strings as well: each was made by the list's
// allocator and handed to the list, and the list releases every string and
// then the array at scope end.  Its `toOwnedSlice` hands both over; that
// array is then released with `freeStrings` by whoever received it.  A
// `ByteBuffer` is a `List<char>` in which text is assembled.
//
//   List<T>:  items_ -> [ e0 | e1 | ... | e(size-1) | spare ... ]  (capacity)
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"

namespace morvane {

template <class T>
class List {
 public:
  explicit List(Allocator allocator) : allocator_(allocator) {}
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  List(List&& other) noexcept
      : allocator_(other.allocator_), items_(other.items_), size_(other.size_) {
    other.items_ = {};
    other.size_ = 0;
  }
  List& operator=(List&&) = delete;
  ~List() { deinit(); }

  // Exchanges the two lists' arrays, sizes and allocators: each then owns
  // what the other owned.
  void swap(List& other) noexcept {
    std::swap(allocator_, other.allocator_);
    std::swap(items_, other.items_);
    std::swap(size_, other.size_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return items_.size(); }
  std::span<T> items() { return items_.first(size_); }
  std::span<const T> items() const { return std::span<const T>(items_.data(), size_); }
  T& operator[](size_t i) {
    invariant(i < size_, "list index out of range");
    return items_[i];
  }
  Allocator allocator() const { return allocator_; }

  Outcome<void> ensureCapacity(size_t wanted) {
    if (wanted <= items_.size()) return {};
    size_t grown = items_.size() < 8 ? 8 : items_.size();
    while (grown < wanted) {
      if (grown > SIZE_MAX / 2) return raise(Error::OutOfMemory);
      grown *= 2;
    }
    auto bigger = allocator_.reallocate(items_, grown);
    if (!bigger) return propagate(bigger.error());
    items_ = *bigger;
    return {};
  }

  // By value: elements are small and trivial, and a copy in registers
  // spares the caller a round trip through memory.  The common append is
  // a compare and a store in its caller; growth is out of line.
  Outcome<void> append(T item) {
    if (size_ == items_.size()) [[unlikely]] return appendGrowing(item);
    items_[size_++] = item;
    return {};
  }

  Outcome<void> appendSlice(std::span<const T> more) {
    if (more.empty()) return {};
    if (more.size() > SIZE_MAX - size_) return raise(Error::OutOfMemory);
    MV_TRY(ensureCapacity(size_ + more.size()));
    std::memcpy(items_.data() + size_, more.data(), more.size() * sizeof(T));
    size_ += more.size();
    return {};
  }

  // Forgets the elements, keeping the array.
  void clearRetainingCapacity() { size_ = 0; }

  // Keeps the first n elements, keeping the array.
  void shrinkRetainingCapacity(size_t n) {
    invariant(n <= size_, "shrink beyond the end");
    size_ = n;
  }

  // Releases the array now rather than at scope end; the list is empty
  // and owns nothing afterwards.
  void deinit() {
    allocator_.free(items_);
    items_ = {};
    size_ = 0;
  }

  // The elements as an owned array of exactly size() entries (spare
  // capacity given back); the list is empty afterwards.  On failure the
  // list is unchanged.
  Outcome<std::span<T>> toOwnedSlice() {
    if (size_ == items_.size()) {
      std::span<T> out = items_;
      items_ = {};
      size_ = 0;
      return out;
    }
    auto exact = allocator_.reallocate(items_, size_);
    if (!exact) return propagate(exact.error());
    items_ = {};
    size_ = 0;
    return *exact;
  }

 private:
  // An append that finds the array full: grows it, then appends.
  [[gnu::noinline]] Outcome<void> appendGrowing(T item) {
    MV_TRY(ensureCapacity(size_ + 1));
    items_[size_++] = item;
    return {};
  }

  Allocator allocator_;
  std::span<T> items_;
  size_t size_ = 0;
};

using StringList = List<Bytes>;

// Releases every byte string of `strings` (each owned and made by
// `allocator`) and then the array itself: the release of an array that an
// `OwnedStringList` handed over.
inline void freeStrings(Allocator allocator, std::span<Bytes> strings) {
  for (Bytes s : strings) allocator.free(s);
  allocator.free(strings);
}

// A list of byte strings that it owns, every one made by its allocator.
// It is a `StringList` to code that only appends (a prefix search fills
// one); whoever appends a string through that view hands it over.  Only
// another `OwnedStringList` takes it over by a move: moved into a plain
// `StringList` its strings would no longer be released.
class OwnedStringList : public StringList {
 public:
  explicit OwnedStringList(Allocator allocator) : StringList(allocator) {}
  OwnedStringList(OwnedStringList&&) noexcept = default;
  ~OwnedStringList() { deinit(); }

  // Releases every string and then the array, now rather than at scope end.
  void deinit() {
    for (Bytes s : items()) allocator().free(s);
    StringList::deinit();
  }

  // Appends `string`, which the list owns from then on whatever happens:
  // when the list cannot grow, the string is released and OutOfMemory
  // returned.
  Outcome<void> adopt(OwnedBytes string) {
    if (auto appended = append(view(string)); !appended) {
      allocator().free(string);
      return propagate(appended.error());
    }
    return {};
  }

  // Dropping or forgetting strings would leak them.
  void clearRetainingCapacity() = delete;
  void shrinkRetainingCapacity(size_t) = delete;
};

// A byte buffer in which text is assembled before it is handed over; it
// releases its bytes at scope end unless they were handed over.
class ByteBuffer : public List<char> {
 public:
  using List<char>::List;

  Outcome<void> appendBytes(Bytes bytes) {
    return appendSlice(std::span<const char>(bytes.data(), bytes.size()));
  }
  Bytes bytes() const { return Bytes(items().data(), size()); }

  // Formats into the buffer (format.h); on OutOfMemory the buffer keeps
  // what it held before the call.
  template <class... Args>
  Outcome<void> print(Bytes fmt, const Args&... args) {
    size_t before = size();
    Writer w{this};
    formatTo(w, fmt, args...);
    if (w.failed) {
      shrinkRetainingCapacity(before);
      return raise(Error::OutOfMemory);
    }
    return {};
  }

  struct Writer {
    ByteBuffer* buffer;
    bool failed = false;
    bool write(Bytes piece) {
      if (!buffer->appendBytes(piece)) {
        failed = true;
        return false;
      }
      return true;
    }
  };
};

}  // namespace morvane
