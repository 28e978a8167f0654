// The reading steps of the request decoder (decode.h), one per piece of
// the request form.  They are the decoder's own; only the decoder and its
// tests call them.
//
// Each step works on `input` at the cursor `pos`, an index that only moves
// forward and is never moved past `input.size()`.  Every byte read is
// preceded by a test of the cursor against the end.
//
// Number syntax (the count and every length): an optional "-", then zero
// or more ASCII digits.  No digits reads as 0 ("" and "-" are both 0),
// leading zeros are allowed, and the number ends at the first byte that is
// not a digit, which is left for the CR LF check that follows.
//
// Numbers out of range: the digits' value may not exceed 2^63 - 1.  All the
// digits of a longer number are still stepped over, and the number reads
// as `kNumberOutOfRange`, a negative value, so the count and length checks
// refuse it exactly as they refuse any negative number.  Nothing overflows
// or wraps on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"

namespace morvane {

inline constexpr int64_t kNumberOutOfRange = std::numeric_limits<int64_t>::min();

// Reads one number at `pos`; `UnexpectedEnd` (cursor unchanged) when `pos`
// is already at the end.  A lone "-" at the end reads as 0.
Outcome<int64_t> parseInteger(Bytes input, size_t& pos);

// Steps over CR LF at `pos`; false (cursor unchanged) when the next two
// bytes are not CR LF or the input ends before two bytes.
bool expectCRLF(Bytes input, size_t& pos);

// Reads one bulk string at `pos` and returns a fresh copy of its data,
// owned by the caller.  Errors: InvalidBulkString, UnexpectedEnd,
// InvalidStringLength, MissingCRLF, OutOfMemory; after an error nothing
// the call allocated is still allocated.
Outcome<OwnedBytes> parseBulkString(Allocator allocator, Bytes input, size_t& pos);

}  // namespace morvane
