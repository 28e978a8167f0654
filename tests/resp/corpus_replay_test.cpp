#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/decode_property.h"

namespace morvane {
namespace {

// Every input of the decoder's fuzz corpus keeps the fuzz target's property,
// so the normal test run checks what the fuzzer starts from, without clang.
TEST(DecodeCorpus, EveryInputKeepsTheProperty) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(MORVANE_FUZZ_CORPUS_DIR)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no inputs in " << MORVANE_FUZZ_CORPUS_DIR;
  for (const auto& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    ASSERT_TRUE(file) << input;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const char* broken = test_support::checkDecodeProperty(bytes);
    EXPECT_EQ(broken, nullptr) << input.filename() << ": " << (broken != nullptr ? broken : "");
  }
}

}  // namespace
}  // namespace morvane
