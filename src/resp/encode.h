// Encoding of replies in RESP form.
//
// Three reply forms, byte for byte:
//
//   array of bulk strings  "*" n "\r\n", then per element "$" len "\r\n" bytes "\r\n"
//   simple string          "+" text "\r\n"          (text holds neither CR nor LF)
//   error                  "-ERR " message "\r\n"
//
// Numbers are unsigned decimal: no sign, no leading zeros, zero is "0".
// Element bytes and the error message are copied as they are, any byte
// value included; nothing is escaped.
//
// Exact output lengths, with D(x) the number of decimal digits of x:
//   array   3 + D(n) + sum over elements of (5 + D(len) + len)
//   simple  len + 3
//   error   len + 7
//
// Ownership: every encoder returns a fresh byte string of exactly those
// bytes (no terminator), allocated through the allocator passed in and owned
// by the caller, who releases it with `allocator.free`.  The inputs are only
// read, never kept.  On any error nothing the call allocated is still
// allocated.  The encoders keep no state and write no diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"
#include "src/resp/resp_error.h"

namespace morvane {

// The pieces of the array form, for a reply written element by element
// as its elements are found, its count known only at the end: each writes
// at `out`, which has room for kMaxArrayPieceHeader bytes, and gives the
// position after what it wrote.
// They are written for every element of a large reply, so they are
// inline, and the lengths of most words take the first two branches.
inline constexpr size_t kMaxArrayPieceHeader = 1 + 20 + 2;  // marker, digits of 2^64 - 1, CR LF

// Writes x in decimal at `out`; gives the position after the digits.
inline char* putDecimal(char* out, uint64_t x) {
  if (x < 10) {
    *out = static_cast<char>('0' + x);
    return out + 1;
  }
  if (x < 100) {
    out[0] = static_cast<char>('0' + x / 10);
    out[1] = static_cast<char>('0' + x % 10);
    return out + 2;
  }
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "*" count "\r\n" and "$" length "\r\n".
inline char* putArrayPiece(char* out, char marker, size_t n) {
  *out++ = marker;
  out = putDecimal(out, n);
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}
inline char* putArrayHeader(char* out, size_t count) { return putArrayPiece(out, '*', count); }
inline char* putBulkStringHeader(char* out, size_t length) {
  return putArrayPiece(out, '$', length);
}

// An array of bulk strings, one per element of `input`, in order.
// Errors: OutOfMemory.
Outcome<OwnedBytes> encodeCommandResp(Allocator allocator, std::span<const Bytes> input);

// A simple string.  Errors: EncodingError (`input` holds CR or LF; nothing
// is allocated then), OutOfMemory.
Outcome<OwnedBytes> encodeSimpleStringResp(Allocator allocator, Bytes input);

// An error reply "-ERR {message}\r\n"; the message is not examined.
// Errors: OutOfMemory.
Outcome<OwnedBytes> encodeErrorResp(Allocator allocator, Bytes message);

}  // namespace morvane
