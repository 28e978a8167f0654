// Conversion of a completion's opaque user data back to its typed pointer.
//
// Watchers store the caller's typed user data untyped in
// `Completion::userdata` and hand it back typed to the caller's callback.
// The pointer is returned unchanged (null stays null); one that is not
// aligned for its type is a fault of the program.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/invariant.h"

namespace morvane {

template <class Userdata>
Userdata* userdataValue(void* v) {
  if constexpr (!std::is_void_v<Userdata>) {
    invariant(reinterpret_cast<uintptr_t>(v) % alignof(Userdata) == 0,
              "user data is not aligned for its type");
  }
  return static_cast<Userdata*>(v);
}

// The untyped form of a caller's user data, as a completion stores it.
template <class Userdata>
void* userdataOpaque(Userdata* userdata) {
  return const_cast<void*>(static_cast<const volatile void*>(userdata));
}

}  // namespace morvane
