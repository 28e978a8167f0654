// Byte strings.
//
// `Bytes` is a read-only view: a pointer and a length; any byte value may
// occur and the length, never a terminator, says where it ends.
// `OwnedBytes` is a writable byte string that its holder owns: it was
// allocated through an `Allocator` and must be released through that same
// allocator (`Allocator::free`).  Neither type frees anything by itself.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace morvane {

using Bytes = std::string_view;
using OwnedBytes = std::span<char>;

inline Bytes view(OwnedBytes b) { return Bytes(b.data(), b.size()); }

}  // namespace morvane
