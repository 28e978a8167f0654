// Edge coverage for the fuzzer from g++'s instrumentation.
//
// g++ marks every basic block with a call of `__sanitizer_cov_trace_pc()`
// (-fsanitize-coverage=trace-pc).  The fuzzing engine does not count those
// calls itself, but it does watch any table of 8-bit counters registered
// with `__sanitizer_cov_8bit_counters_init`.  The link redirects the calls
// here (-Wl,--wrap=__sanitizer_cov_trace_pc), and each call bumps the
// counter that its return address hashes to.  This file must itself be
// built without coverage or sanitizer instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 16;
alignas(64) uint8_t counters[kCounters];

__attribute__((constructor)) void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 16)) & (kCounters - 1)]++;
}
