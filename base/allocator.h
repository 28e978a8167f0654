// The allocator interface that every allocating part of the program takes.
//
// An `Allocator` is a context pointer and a table of four operations, in
// this order: alloc, resize, remap, free.  Every block is released with
// the length and alignment it was allocated (or last resized) with: the
// allocator keeps no per-block header to remember them, which is what lets
// the general-purpose allocator serve millions of small trie tables
// cheaply.  The typed helpers below are the only way program code calls
// the table.
//
// Ownership: memory returned by any helper belongs to the caller until it
// hands it back through `free`/`destroy` of the same allocator.  Zero-length
// requests allocate nothing and give an empty span; releasing an empty span
// does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"

namespace morvane {

struct Allocator {
  struct VTable {
    // A new block of `len` (> 0) bytes, or null when memory is exhausted.
    void* (*alloc)(void* ctx, size_t len, size_t alignment);
    // Changes the block's length in place; false when that is not possible
    // (the block is then unchanged).
    bool (*resize)(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen);
    // Changes the block's length, moving it when needed; null when that is
    // not possible (the block is then unchanged and still owned).
    void* (*remap)(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen);
    // Releases a block with the length and alignment it has.
    void (*free)(void* ctx, void* memory, size_t len, size_t alignment);
  };

  void* ctx = nullptr;
  const VTable* vtable = nullptr;

  // ---- raw byte blocks ----------------------------------------------------

  void* rawAlloc(size_t len, size_t alignment) const {
    return vtable->alloc(ctx, len, alignment);
  }
  bool rawResize(void* memory, size_t oldLen, size_t alignment, size_t newLen) const {
    return vtable->resize(ctx, memory, oldLen, alignment, newLen);
  }
  void* rawRemap(void* memory, size_t oldLen, size_t alignment, size_t newLen) const {
    return vtable->remap(ctx, memory, oldLen, alignment, newLen);
  }
  void rawFree(void* memory, size_t len, size_t alignment) const {
    vtable->free(ctx, memory, len, alignment);
  }

  // ---- one object ---------------------------------------------------------

  // Allocates one T and constructs it from `args`.
  template <class T, class... Args>
  Outcome<T*> create(Args&&... args) const {
    void* p = rawAlloc(sizeof(T), alignof(T));
    if (p == nullptr) return raise(Error::OutOfMemory);
    return new (p) T(std::forward<Args>(args)...);
  }

  // Destroys and releases an object made by `create`.
  template <class T>
  void destroy(T* p) const {
    if (p == nullptr) return;
    p->~T();
    rawFree(static_cast<void*>(p), sizeof(T), alignof(T));
  }

  // ---- arrays of trivial elements ----------------------------------------

  // An array of `n` elements whose contents are unset.
  template <class T>
  Outcome<std::span<T>> alloc(size_t n) const {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "arrays from the allocator hold trivial elements only");
    if (n == 0) return std::span<T>();
    if (n > SIZE_MAX / sizeof(T)) return raise(Error::OutOfMemory);
    void* p = rawAlloc(n * sizeof(T), alignof(T));
    if (p == nullptr) return raise(Error::OutOfMemory);
    return std::span<T>(static_cast<T*>(p), n);
  }

  template <class T>
  void free(std::span<T> items) const {
    if (items.empty()) return;
    rawFree(const_cast<std::remove_const_t<T>*>(items.data()), items.size_bytes(), alignof(T));
  }

  // Releases an owned byte string that is held as a read-only view.
  void free(Bytes owned) const { free(std::span<const char>(owned.data(), owned.size())); }

  // Gives the array a new length, keeping its leading elements; the old
  // span must not be used afterwards.  On failure the old array is intact
  // and still owned by the caller.
  template <class T>
  Outcome<std::span<T>> reallocate(std::span<T> old, size_t n) const {
    if (old.empty()) return alloc<T>(n);
    if (n == 0) {
      free(old);
      return std::span<T>();
    }
    if (n > SIZE_MAX / sizeof(T)) return raise(Error::OutOfMemory);
    void* p = rawRemap(old.data(), old.size_bytes(), alignof(T), n * sizeof(T));
    if (p == nullptr) {
      auto fresh = alloc<T>(n);
      if (!fresh) return propagate(fresh.error());
      std::memcpy(fresh->data(), old.data(), (n < old.size() ? n : old.size()) * sizeof(T));
      free(old);
      return *fresh;
    }
    return std::span<T>(static_cast<T*>(p), n);
  }

  // ---- byte strings -------------------------------------------------------

  // A new byte string with the same bytes as `bytes`.
  Outcome<OwnedBytes> dupe(Bytes bytes) const {
    auto out = alloc<char>(bytes.size());
    if (!out) return propagate(out.error());
    if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
    return *out;
  }

  // A new byte string of exactly the formatted length (format.h).
  template <class... Args>
  Outcome<OwnedBytes> allocPrint(Bytes fmt, const Args&... args) const {
    CountingWriter counter;
    formatTo(counter, fmt, args...);
    auto out = alloc<char>(counter.count);
    if (!out) return propagate(out.error());
    SpanWriter writer{out->data(), out->size()};
    formatTo(writer, fmt, args...);
    return *out;
  }
};

}  // namespace morvane
