/*
 * Checks the decoder's property on one input. The input is copied into an exact-size block and
 * decoded through a checking allocator. A refused input must give one of the decoder's own errors
 * and leave nothing allocated. An accepted list goes to checkRoundTrip, which re-encodes it, then
 * decodes both the encoding and that encoding one byte short. The list is then released, and the
 * allocator is checked for anything still held.
 */
#include "tests/support/decode_property.h"

#include <span>

#include "base/allocator.h"
#include "base/list.h"
#include "src/resp/decode.h"
#include "src/resp/encode.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/exact_copy.h"

namespace morvane::test_support {

namespace {

// The errors that count as the decoder refusing bad input; any other error kind fails the
// property.
bool isDecoderError(Error e) {
  switch (e) {
    case Error::InvalidInput:
    case Error::InvalidRespFormat:
    case Error::UnexpectedEnd:
    case Error::InvalidArrayLength:
    case Error::MissingCRLF:
    case Error::InvalidBulkString:
    case Error::InvalidStringLength:
      return true;
    default:
      return false;
  }
}

// Compares the lists element by element; two empty lists compare equal.
bool sameStrings(std::span<const Bytes> a, std::span<const Bytes> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Encodes `strings`, decodes the encoding and compares.
const char* checkRoundTrip(Allocator allocator, std::span<const Bytes> strings) {
  auto encoded = encodeCommandResp(allocator, strings);
  if (!encoded) return "encoding a decoded list failed";
  // The encoding is copied into an exact-size block before its own buffer is freed, so both
  // decodes below read a block that ends exactly where the encoding ends.
  ExactCopy encoding(view(*encoded));
  allocator.free(*encoded);

  const char* broken = nullptr;
  auto again = decodeCommandResp(allocator, encoding.view());
  if (!again) {
    broken = "the encoding of a decoded list does not decode";
  } else {
    // The decoded list is freed whichever way the comparison goes, so nothing from this decode
    // stays allocated.
    if (!sameStrings(strings, *again)) broken = "the round trip changed the list";
    freeStrings(allocator, *again);
  }
  if (broken != nullptr) return broken;

  // Dropping the last byte must make the decode fail; a success here means the decoder accepted
  // the encoding without needing all of it.
  auto truncated = decodeCommandResp(allocator, encoding.prefix(encoding.size - 1));
  if (truncated) {
    freeStrings(allocator, *truncated);
    return "an encoding without its last byte still decodes";
  }
  return nullptr;
}

}  // namespace

const char* checkDecodeProperty(Bytes input) {
  CheckingAllocator checking;
  Allocator allocator = checking.allocator();
  ExactCopy exact(input);

  auto decoded = decodeCommandResp(allocator, exact.view());
  if (!decoded) {
    if (!isDecoderError(decoded.error())) return "refused with an error of another kind";
    if (!checking.clean()) return "a refused input left memory allocated";
    return nullptr;
  }
  // The round trip runs on the same checking allocator, so anything it leaves allocated also shows
  // in clean() below.
  const char* broken = checkRoundTrip(allocator, *decoded);
  // Freed before any reason is returned, so the decoded list itself is never counted as left
  // allocated.
  freeStrings(allocator, *decoded);
  if (broken != nullptr) return broken;
  if (!checking.clean()) return "memory left allocated after release";
  return nullptr;
}

}  // namespace morvane::test_support
