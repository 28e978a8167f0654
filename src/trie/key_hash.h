// The hash of a child's key byte and the control byte derived from it.
//
// A children table places a key by its 64-bit hash: the low bits choose
// the home slot, the top seven bits (the fingerprint) go into the slot's
// control byte so that a probe can pass over most foreign slots without
// reading their key byte.  The slot order of a table is what clients see
// as the order of prefix-search results, so the hash is fixed: a
// published 64-bit hash with initial value 0, over the one key byte, in
// the variant that mixes the initial value with its first two secret
// constants at the start and takes the 128-bit product plainly.  Only one-byte inputs occur: they
// read no other secret, and the hash reduces to the few steps of the
// one-byte function below; all 256 values are computed at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace morvane {

// The control byte of a slot: 0x00 while free, else the used bit plus the
// fingerprint of the key it holds.
using Metadata = uint8_t;
inline constexpr Metadata kFreeSlot = 0x00;
inline constexpr Metadata kUsedBit = 0x80;

namespace key_hash_detail {

// The two secret constants that one-byte inputs read.
inline constexpr uint64_t kSecret0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kSecret1 = 0xe7037ed1a0b428dbull;

// The 128-bit product of a and b, as (low half, high half) in place.
constexpr void mum(uint64_t& a, uint64_t& b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(product);
  b = static_cast<uint64_t>(product >> 64);
}

// The exclusive or of the two halves of a × b.
constexpr uint64_t mix(uint64_t a, uint64_t b) {
  mum(a, b);
  return a ^ b;
}

}  // namespace key_hash_detail

// The hash of the one byte `key`, with initial value 0.
constexpr uint64_t wyhashOneByte(uint8_t key) {
  using namespace key_hash_detail;
  const uint64_t start = 0 ^ mix(0 ^ kSecret0, kSecret1);
  const uint64_t k = key;
  uint64_t a = (k << 16) | (k << 8) | k;
  uint64_t b = 0;
  a ^= kSecret1;
  b ^= start;
  mum(a, b);
  const uint64_t inputLength = 1;
  return mix(a ^ kSecret0 ^ inputLength, b ^ kSecret1);
}

inline constexpr std::array<uint64_t, 256> kKeyByteHashes = [] {
  std::array<uint64_t, 256> hashes{};
  for (unsigned k = 0; k < 256; k++) hashes[k] = wyhashOneByte(static_cast<uint8_t>(k));
  return hashes;
}();

// The hash of a key byte, looked up in the precomputed table.
inline uint64_t hashKeyByte(uint8_t key) { return kKeyByteHashes[key]; }

// The top seven bits of a hash.
constexpr uint8_t fingerprintOf(uint64_t hash) { return static_cast<uint8_t>(hash >> 57); }

// The control byte of a slot that holds a key with this hash.
constexpr Metadata usedMetadataOf(uint64_t hash) {
  return static_cast<Metadata>(kUsedBit | fingerprintOf(hash));
}

}  // namespace morvane
