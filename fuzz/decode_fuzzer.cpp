// Fuzz target of the request decoder: any byte string must keep the
// property of tests/support/decode_property.h (no crash, no read outside
// the input, no leak, and a round trip for whatever decodes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/decode_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::Bytes input(reinterpret_cast<const char*>(data), size);
  if (const char* broken = morvane::test_support::checkDecodeProperty(input)) {
    std::fprintf(stderr, "decode property broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
