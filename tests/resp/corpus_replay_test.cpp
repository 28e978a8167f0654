#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/decode_property.h"

namespace morvane {
namespace {

// Every seed of the decoder's fuzz corpus keeps the fuzz target's property,
// so the normal test run checks what the fuzzer starts from, without clang.
TEST(DecodeCorpus, EverySeedKeepsTheProperty) {
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(MORVANE_FUZZ_CORPUS_DIR)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << MORVANE_FUZZ_CORPUS_DIR;
  for (const auto& seed : seeds) {
    std::ifstream file(seed, std::ios::binary);
    ASSERT_TRUE(file) << seed;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const char* broken = checkDecodeProperty(bytes);
    EXPECT_EQ(broken, nullptr) << seed.filename() << ": " << (broken != nullptr ? broken : "");
  }
}

}  // namespace
}  // namespace morvane
