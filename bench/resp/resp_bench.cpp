// Decode and encode throughput of the RESP codec, through the process's
// general-purpose allocator as the server uses it: a typical three-argument
// request, and a request of one 8 KiB argument.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/gpa.h"
#include "base/list.h"
#include "src/resp/decode.h"
#include "src/resp/encode.h"

namespace morvane {
namespace {

std::vector<std::string> threeArguments() { return {"set", "words", "hello"}; }
std::vector<std::string> oneLargeArgument() { return {std::string(8192, 'w')}; }

// Builds the RESP array of bulk strings by hand. For example, {"set", "words", "hello"} becomes
// "*3\r\n$3\r\nset\r\n$5\r\nwords\r\n$5\r\nhello\r\n", which is 35 bytes.
std::string encodingOf(const std::vector<std::string>& strings) {
  std::string out = "*" + std::to_string(strings.size()) + "\r\n";
  for (const std::string& s : strings) out += "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
  return out;
}

// Each pass decodes the same RESP text and frees the decoded strings through the same allocator,
// so the timing includes both allocating and freeing. A failed decode aborts rather than being
// counted as a fast iteration.
void decode(benchmark::State& state, std::vector<std::string> strings) {
  GeneralPurposeAllocator gpa;
  Allocator allocator = gpa.allocator();
  const std::string input = encodingOf(strings);
  for (auto _ : state) {
    auto decoded = decodeCommandResp(allocator, input);
    if (!decoded) std::abort();
    benchmark::DoNotOptimize(decoded->data());
    freeStrings(allocator, *decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void encode(benchmark::State& state, std::vector<std::string> strings) {
  GeneralPurposeAllocator gpa;
  Allocator allocator = gpa.allocator();
  const std::vector<Bytes> input(strings.begin(), strings.end());
  // The byte rate uses the length of encodingOf's text rather than the encoder's output. That way
  // encode and decode report against the same byte count for each request.
  const size_t size = encodingOf(strings).size();
  for (auto _ : state) {
    auto encoded = encodeCommandResp(allocator, input);
    // A failed encode aborts, so an error path is never timed as a result.
    if (!encoded) std::abort();
    benchmark::DoNotOptimize(encoded->data());
    allocator.free(*encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each capture copies its argument vector into the benchmark function it names.
BENCHMARK_CAPTURE(decode, three_arguments, threeArguments());
BENCHMARK_CAPTURE(decode, one_8KiB_argument, oneLargeArgument());
BENCHMARK_CAPTURE(encode, three_arguments, threeArguments());
BENCHMARK_CAPTURE(encode, one_8KiB_argument, oneLargeArgument());

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
