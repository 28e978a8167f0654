// The property that every input of the request decoder must keep, checked
// by the fuzz target (fuzz/decode_fuzzer.cpp) and by the replay of its
// starting corpus in the normal test run (tests/resp).  Memory is watched
// by the checking allocator (checking_allocator.h).
//
// For any byte string:
//   - decoding reads nothing outside the input (the input is copied into a
//     block of exactly its size first, so the address sanitizer sees any
//     stray read);
//   - a refused input gives one of the decoder's own errors and leaves
//     nothing allocated;
//   - an accepted input round-trips: encoding the decoded list and decoding
//     that again gives the same list, the decoder needs every byte of the
//     encoding (without its last byte it is refused), and once the caller
//     has released everything nothing is left allocated.
#pragma once

#include "base/bytes.h"

namespace morvane::test_support {

// Null when the property holds for `input`, else the reason it broke.
const char* checkDecodeProperty(Bytes input);

}  // namespace morvane::test_support
