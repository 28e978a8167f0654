// Test support: membership in one of the program's error sets.
//
// An error set (the event loop's `ErrorSet`s, the codec's `RespError`)
// lists the errors an operation may give in its `members`; the program
// itself never asks, so the question lives with the tests.
#pragma once

#include <algorithm>

#include "base/error.h"

namespace morvane::test_support {

// Whether `e` is one of `Set::members`.
template <class Set>
constexpr bool isMember(Error e) {
  return std::ranges::find(Set::members, e) != Set::members.end();
}

}  // namespace morvane::test_support
