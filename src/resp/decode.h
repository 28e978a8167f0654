// Decoding of one request in RESP form: an array of bulk strings.
//
// The input is the whole request, held in a byte buffer:
//
//   "*" count CR LF  { "$" length CR LF  <length bytes of data>  CR LF } x count
//
// The decoder reads that one array from the start of the input, in one
// forward pass, and never looks at the bytes after the last element.  Every
// read is bounded by the input's length; nothing is ever read outside it.
//
// Ownership: the result is a fresh array of exactly `count` byte strings,
// each a fresh copy of one element's data (any byte value, no terminator),
// all allocated through the allocator passed in.  The caller owns the array
// and every string and releases them with `freeStrings(allocator, result)`
// (it is the handed-over array of an `OwnedStringList`).
// The result refers to nothing in the input, so the caller may reuse the
// input at once.  A count of 0 gives an empty array and allocates nothing.
// After an error nothing the call allocated is still allocated.
//
// Memory follows what the input really holds: the announced count reserves
// nothing in advance, so "*9223372036854775807\r\n" followed by one element
// costs that element's copy and the list's first small array (8 entries),
// and fails where the input runs out.
//
// Errors, the first one met in the order of the checks:
//   InvalidInput         the input is empty
//   InvalidRespFormat    the first byte is not "*"
//   UnexpectedEnd        the input ends where the count or a length must
//                        begin, or holds fewer data bytes than announced
//   InvalidArrayLength   the count is negative, or its digits exceed 2^63 - 1
//   MissingCRLF          no CR LF after the count, a length or the data
//   InvalidBulkString    an element is due but the input has ended, or it
//                        does not begin with "$"
//   InvalidStringLength  a length is negative, or its digits exceed 2^63 - 1
//   OutOfMemory          an allocation failed
#pragma once

#include <span>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"

namespace morvane {

// Decodes the request at the start of `input`.  The returned array and its
// strings belong to the caller (release with `freeStrings(allocator, ...)`).
Outcome<std::span<Bytes>> decodeCommandResp(Allocator allocator, Bytes input);

}  // namespace morvane
