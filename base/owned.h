// Single owners of one allocation made through an `Allocator`.
//
// `OwnedArray<T>` holds one array of trivial elements (an owned byte
// string is an `OwnedArray<char>`); `Owned<T>` holds one object made by
// `Allocator::create`.  Each releases what it holds through its allocator
// when it goes out of scope, so a function that makes a block and may end
// before handing it on needs no release call on any of its failure paths.
// `release()` hands the block over: the holder then owns nothing and
// releases nothing.  Holders move (the moved-from one owns nothing) and
// never copy; an `OwnedArray` may also be moved into, which first releases
// what it held.
//
//   OwnedArray<T>:  { allocator, items -> [ e0 | ... | e(n-1) ] }
//   Owned<T>:       { allocator, object -> T }
#pragma once

#include <span>
#include <utility>

#include "base/allocator.h"
#include "base/bytes.h"

namespace morvane {

template <class T>
class OwnedArray {
 public:
  // Holds nothing.
  OwnedArray() = default;
  // Takes over `items`, which `allocator` made.
  explicit OwnedArray(Allocator allocator, std::span<T> items)
      : allocator_(allocator), items_(items) {}
  OwnedArray(OwnedArray&& other) noexcept
      : allocator_(other.allocator_), items_(std::exchange(other.items_, {})) {}
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  // Releases the array held now, then takes over the other's.
  OwnedArray& operator=(OwnedArray&& other) noexcept {
    if (this != &other) {
      allocator_.free(items_);
      allocator_ = other.allocator_;
      items_ = std::exchange(other.items_, {});
    }
    return *this;
  }
  ~OwnedArray() { allocator_.free(items_); }

  std::span<T> get() const { return items_; }
  // The allocator that made the array (and releases it).
  Allocator allocator() const { return allocator_; }

  // Hands the array over to the caller, who releases it from then on.
  std::span<T> release() { return std::exchange(items_, {}); }

 private:
  Allocator allocator_{};
  std::span<T> items_{};
};

// An owned byte string, released at scope end.
using OwnedString = OwnedArray<char>;

inline Bytes view(const OwnedString& s) { return view(s.get()); }

template <class T>
class Owned {
 public:
  // Takes over `object`, which `allocator.create` made.
  explicit Owned(Allocator allocator, T* object) : allocator_(allocator), object_(object) {}
  Owned(Owned&& other) noexcept
      : allocator_(other.allocator_), object_(std::exchange(other.object_, nullptr)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned& operator=(Owned&&) = delete;
  ~Owned() { allocator_.destroy(object_); }

  T* get() const { return object_; }

  // Hands the object over to the caller, who destroys it from then on.
  T* release() { return std::exchange(object_, nullptr); }

 private:
  Allocator allocator_;
  T* object_;
};

}  // namespace morvane
