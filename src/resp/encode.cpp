#include "src/resp/encode.h"

#include <cstdint>
#include <cstring>

#include "base/copy_bytes.h"
#include "base/invariant.h"
#include "base/list.h"

namespace morvane {

namespace {

// Reply elements are mostly words shorter than 100 bytes: their lengths
// take the first two branches, without a division.
size_t decimalDigits(uint64_t x) {
  if (x < 10) return 1;
  if (x < 100) return 2;
  size_t digits = 3;
  for (x /= 1000; x != 0; x /= 10) digits++;
  return digits;
}

// Adds `more` to `total`; false when the sum does not fit in a size_t.
bool addLength(size_t& total, size_t more) {
  if (more > SIZE_MAX - total) return false;
  total += more;
  return true;
}

// The exact length of the array form of `input`; false when it cannot
// even be counted in a size_t (no such reply could be allocated).
bool arrayLength(std::span<const Bytes> input, size_t& total) {
  total = 3 + decimalDigits(input.size());
  for (Bytes element : input) {
    if (!addLength(total, 5 + decimalDigits(element.size())) ||
        !addLength(total, element.size())) {
      return false;
    }
  }
  return true;
}

char* putBytes(char* out, Bytes bytes) {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

// The exact length is known before anything is written, so the reply is
// written straight into one allocation of exactly that length: no
// doubling, no formatting pass, and nothing to give back at hand-over.
Outcome<OwnedBytes> encodeCommandResp(Allocator allocator, std::span<const Bytes> input) {
  size_t total = 0;
  if (!arrayLength(input, total)) return raise(Error::OutOfMemory);
  OwnedBytes out = MV_TRY(allocator.alloc<char>(total));
  char* at = putArrayHeader(out.data(), input.size());
  for (Bytes element : input) {
    at = putBulkStringHeader(at, element.size());
    copyBytes(at, element.data(), element.size());
    at += element.size();
    at = putBytes(at, "\r\n");
  }
  invariant(at == out.data() + out.size(), "array reply length miscounted");
  return out;
}

Outcome<OwnedBytes> encodeSimpleStringResp(Allocator allocator, Bytes input) {
  if (input.find_first_of("\r\n") != Bytes::npos) return raise(Error::EncodingError);
  OwnedBytes out = MV_TRY(allocator.alloc<char>(input.size() + 3));
  out[0] = '+';
  if (!input.empty()) std::memcpy(out.data() + 1, input.data(), input.size());
  out[input.size() + 1] = '\r';
  out[input.size() + 2] = '\n';
  return out;
}

Outcome<OwnedBytes> encodeErrorResp(Allocator allocator, Bytes message) {
  // The buffer's memory is released at scope end on every failure.
  ByteBuffer buffer(allocator);
  MV_TRY(buffer.ensureCapacity(message.size() + 7));
  MV_TRY(buffer.print("-ERR {s}\r\n", message));
  // Handed over at exactly the written length, the spare capacity given
  // back.
  return buffer.toOwnedSlice();
}

}  // namespace morvane
