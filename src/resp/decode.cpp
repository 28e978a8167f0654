/*
 * Reads one RESP request in a single forward pass. `decodeCommandResp` checks the leading "*" and
 * reads the count with `parseInteger` and `expectCRLF`. `decodeElements` then calls
 * `parseBulkString` once per element, and each call reads "$", a length, CR LF, the data and CR
 * LF, then copies the data. All steps share the cursor `pos` by reference, so each one begins
 * where the previous one stopped.
 */
#include "src/resp/decode.h"

#include <cstdint>

#include "base/list.h"
#include "base/owned.h"
#include "src/resp/decode_steps.h"

namespace morvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` elements after the header and hands them over as an array
// of exactly `count` copies.  The list grows only as elements are actually
// decoded; on any error the list releases every copy made so far.
Outcome<std::span<Bytes>> decodeElements(Allocator allocator, Bytes input, size_t& pos,
                                         int64_t count) {
  OwnedStringList copies(allocator);
  for (int64_t i = 0; i < count; i++) {
    OwnedBytes element = MV_TRY(parseBulkString(allocator, input, pos));
    MV_TRY(copies.adopt(element));
  }
  return copies.toOwnedSlice();
}

}  // namespace

Outcome<int64_t> parseInteger(Bytes input, size_t& pos) {
  if (pos >= input.size()) return raise(Error::UnexpectedEnd);
  bool negative = false;
  if (input[pos] == '-') {
    negative = true;
    pos++;
  }
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
  uint64_t value = 0;
  bool outOfRange = false;
  for (; pos < input.size() && isDigit(input[pos]); pos++) {
    uint64_t digit = static_cast<uint64_t>(input[pos] - '0');
    // Once out of range the remaining digits are only stepped over.
    if (outOfRange || value > (kLimit - digit) / 10) {
      outOfRange = true;
      continue;
    }
    value = value * 10 + digit;
  }
  // This value is negative, so the callers' `count < 0` and `length < 0` checks refuse it.
  if (outOfRange) return kNumberOutOfRange;
  int64_t magnitude = static_cast<int64_t>(value);
  // The magnitude is at most INT64_MAX here, so negating it cannot overflow.
  return negative ? -magnitude : magnitude;
}

bool expectCRLF(Bytes input, size_t& pos) {
  // The first test keeps `input.size() - pos` from wrapping around.
  if (pos >= input.size() || input.size() - pos < 2) return false;
  if (input[pos] != '\r' || input[pos + 1] != '\n') return false;
  pos += 2;
  return true;
}

Outcome<OwnedBytes> parseBulkString(Allocator allocator, Bytes input, size_t& pos) {
  if (pos >= input.size() || input[pos] != '$') return raise(Error::InvalidBulkString);
  pos++;
  int64_t length = MV_TRY(parseInteger(input, pos));
  if (length < 0) return raise(Error::InvalidStringLength);
  if (!expectCRLF(input, pos)) return raise(Error::MissingCRLF);
  uint64_t size = static_cast<uint64_t>(length);
  // Comparing against the remaining bytes avoids computing `pos + size`, which could overflow.
  if (input.size() - pos < size) return raise(Error::UnexpectedEnd);
  OwnedBytes made = MV_TRY(allocator.dupe(input.substr(pos, size)));
  // The copy is released if the trailing CR LF turns out to be missing.
  OwnedString copy(allocator, made);
  pos += size;
  if (!expectCRLF(input, pos)) return raise(Error::MissingCRLF);
  return copy.release();
}

Outcome<std::span<Bytes>> decodeCommandResp(Allocator allocator, Bytes input) {
  if (input.empty()) return raise(Error::InvalidInput);
  if (input[0] != '*') return raise(Error::InvalidRespFormat);
  size_t pos = 1;
  int64_t count = MV_TRY(parseInteger(input, pos));
  if (count < 0) return raise(Error::InvalidArrayLength);
  if (!expectCRLF(input, pos)) return raise(Error::MissingCRLF);
  return decodeElements(allocator, input, pos, count);
}

}  // namespace morvane
