// Test support: a heap copy of a byte string that ends where its bytes end.
//
// The copy is a block of exactly the bytes' size, so a read past its end
// lands outside the block and the address sanitizer reports it (a
// std::string keeps a terminator after its bytes, which would hide an
// off-by-one read).  The copy owns its block.
#pragma once

#include <cstring>
#include <memory>

#include "base/bytes.h"

namespace morvane::test_support {

struct ExactCopy {
  explicit ExactCopy(Bytes bytes) : data(new char[bytes.size()]), size(bytes.size()) {
    if (size != 0) std::memcpy(data.get(), bytes.data(), size);
  }
  Bytes view() const { return Bytes(data.get(), size); }
  // The first `length` bytes (no more than `size`).
  Bytes prefix(size_t length) const { return Bytes(data.get(), length); }

  std::unique_ptr<char[]> data;
  size_t size;
};

}  // namespace morvane::test_support
