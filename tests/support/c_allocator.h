// The C library's malloc as an Allocator: the backing of the test
// allocators (failing, checking) and of the benchmarks' baseline.  It keeps
// no record of its blocks, so it checks nothing itself; the server never
// uses it.
#pragma once

#include "base/allocator.h"

namespace morvane {

Allocator cAllocator();

}  // namespace morvane
