// The general-purpose allocator against the C library's malloc, both
// through the same `Allocator` table:
//  - churn: blocks of the sizes the trie makes, released in LIFO order,
//    and a steady pool in which a random block is replaced each step;
//  - memory: what 100 000 blocks of 90 bytes cost in pages, per block;
//  - a mid-size reply allocated, written and released per request, on a
//    fresh allocator and after large replies have filled its cache of
//    released mappings;
//  - large replies built as chains of 16 KiB blocks, many alive at once,
//    built and released over and over, with the page calls and page
//    faults each costs once warm.
// The GPA runs without stack capture (as in release builds) and with it
// (as in debug builds), so the price of each kind of leak tracking shows.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/allocator.h"
#include "base/gpa.h"
#include "base/page_memory.h"
#include "tests/support/c_allocator.h"

namespace morvane {
namespace {

enum Backend { kMalloc = 0, kGpa = 1, kGpaWithStacks = 2 };

// Owns whatever backs the Allocator of one benchmark run.
struct Subject {
  std::unique_ptr<GeneralPurposeAllocator> gpa;
  Allocator allocator;

  explicit Subject(int64_t backend) {
    if (backend == kMalloc) {
      allocator = cAllocator();
      return;
    }
    gpa = std::make_unique<GeneralPurposeAllocator>(
        GeneralPurposeAllocator::Options{.captureStacks = backend == kGpaWithStacks});
    allocator = gpa->allocator();
  }
};

void label(benchmark::State& state) {
  static const char* names[] = {"malloc", "gpa", "gpa+stacks"};
  state.SetLabel(names[state.range(0)]);
}

// Sizes the trie asks for: child tables of capacity 8..64 and small
// strings (names, words, reply pieces).
std::vector<size_t> trieSizes(size_t count) {
  static const size_t table[] = {90, 90, 90, 90, 180, 180, 360, 720, 16, 24, 40, 64};
  std::mt19937 random(1);
  std::vector<size_t> sizes(count);
  for (size_t& s : sizes) s = table[random() % std::size(table)];
  return sizes;
}

void BM_ChurnLifo(benchmark::State& state) {
  Subject subject(state.range(0));
  Allocator a = subject.allocator;
  auto sizes = trieSizes(1000);
  std::vector<void*> blocks(sizes.size());
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); i++) blocks[i] = a.rawAlloc(sizes[i], 8);
    for (size_t i = sizes.size(); i-- > 0;) a.rawFree(blocks[i], sizes[i], 8);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sizes.size()));
  label(state);
}
BENCHMARK(BM_ChurnLifo)->Arg(kMalloc)->Arg(kGpa)->Arg(kGpaWithStacks);

// A pool of 100 000 live blocks; each step releases a random one and
// allocates a replacement of a random trie size.
void BM_ChurnRandom(benchmark::State& state) {
  Subject subject(state.range(0));
  Allocator a = subject.allocator;
  constexpr size_t kPool = 100000;
  auto sizes = trieSizes(kPool);
  auto nextSizes = trieSizes(kPool + 7);
  std::vector<void*> blocks(kPool);
  for (size_t i = 0; i < kPool; i++) blocks[i] = a.rawAlloc(sizes[i], 8);
  std::mt19937 random(2);
  std::vector<uint32_t> victims(1 << 16);
  for (uint32_t& v : victims) v = static_cast<uint32_t>(random() % kPool);
  size_t step = 0;
  for (auto _ : state) {
    size_t victim = victims[step & (victims.size() - 1)];
    a.rawFree(blocks[victim], sizes[victim], 8);
    sizes[victim] = nextSizes[step % nextSizes.size()];
    blocks[victim] = a.rawAlloc(sizes[victim], 8);
    step++;
  }
  for (size_t i = 0; i < kPool; i++) a.rawFree(blocks[i], sizes[i], 8);
  state.SetItemsProcessed(state.iterations());
  label(state);
}
BENCHMARK(BM_ChurnRandom)->Arg(kMalloc)->Arg(kGpa)->Arg(kGpaWithStacks);

// One block allocated and released over and over: the case that would
// map and discard a slab each time without the kept empty slab.
void BM_AllocFreeSame(benchmark::State& state) {
  Subject subject(state.range(0));
  Allocator a = subject.allocator;
  for (auto _ : state) {
    void* p = a.rawAlloc(90, 8);
    benchmark::DoNotOptimize(p);
    a.rawFree(p, 90, 8);
  }
  state.SetItemsProcessed(state.iterations());
  label(state);
}
BENCHMARK(BM_AllocFreeSame)->Arg(kMalloc)->Arg(kGpa)->Arg(kGpaWithStacks);

// A mid-size reply (the RESP form of a prefix search of about a thousand
// words, 17,537 bytes) allocated, written whole and released, request
// after request: on a fresh allocator, and on one whose cache of released
// mappings a few large replies (eight 2 MiB buffers, held at once) have
// filled with mappings too large to serve it.  The cache must make room
// for the mid-size mapping, or every request maps, faults in and unmaps
// its pages.
void BM_MidSizeReply(benchmark::State& state) {
  constexpr size_t kReply = 17537;
  constexpr size_t kLargeReply = size_t{2} << 20;
  GeneralPurposeAllocator gpa(GeneralPurposeAllocator::Options{.captureStacks = false});
  Allocator a = gpa.allocator();
  if (state.range(0) == 1) {
    std::vector<void*> large;
    for (int i = 0; i < 8; i++) large.push_back(a.rawAlloc(kLargeReply, 8));
    for (void* p : large) a.rawFree(p, kLargeReply, 8);
  }
  for (auto _ : state) {
    void* p = a.rawAlloc(kReply, 8);
    std::memset(p, 'x', kReply);
    benchmark::DoNotOptimize(p);
    a.rawFree(p, kReply, 8);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "after large replies" : "fresh");
}
BENCHMARK(BM_MidSizeReply)->Arg(0)->Arg(1);

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Thirty replies of 1.6 MiB (100 blocks of 16 KiB each), all alive at
// once, written whole, then released: the server's load of large replies
// built as block chains.  Each iteration is one such burst.  Counters,
// per burst once warm:
//   page_calls     maps, unmaps and discards asked of the kernel (GPA)
//   page_faults    minor page faults of the thread
// Every discard or unmap is a TLB flush, and every fault a trip into the
// kernel, for pages that the next burst needs again.
void BM_ReplyChainBursts(benchmark::State& state) {
  constexpr size_t kBlock = 16384;
  constexpr size_t kBlocks = 30 * 100;
  Subject subject(state.range(0));
  Allocator a = subject.allocator;
  std::vector<void*> blocks(kBlocks);
  auto burst = [&] {
    for (void*& p : blocks) {
      p = a.rawAlloc(kBlock, 8);
      std::memset(p, 'x', kBlock);
    }
    for (void* p : blocks) a.rawFree(p, kBlock, 8);
  };
  burst();  // warm
  const PageCallCounts callsBefore = pageCallCounts();
  const long faultsBefore = minorFaults();
  for (auto _ : state) burst();
  const PageCallCounts calls = pageCallCounts();
  const double bursts = static_cast<double>(state.iterations());
  state.counters["page_calls"] =
      static_cast<double>(calls.maps - callsBefore.maps + calls.unmaps - callsBefore.unmaps +
                          calls.discards - callsBefore.discards) /
      bursts;
  state.counters["page_faults"] = static_cast<double>(minorFaults() - faultsBefore) / bursts;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlocks * kBlock));
  label(state);
}
BENCHMARK(BM_ReplyChainBursts)->Arg(kMalloc)->Arg(kGpa)->Arg(kGpaWithStacks);

size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// 100 000 blocks of 90 bytes held at once.  Counters, per block:
//   rss_per_block   growth of the process's resident memory
//   pages_per_block the GPA's own account (slabs and bookkeeping)
void BM_MemoryPerBlock(benchmark::State& state) {
  constexpr size_t kBlocks = 100000;
  constexpr size_t kLength = 90;
  Subject subject(state.range(0));
  Allocator a = subject.allocator;
  std::vector<void*> blocks(kBlocks);
  double rssPerBlock = 0, pagesPerBlock = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    size_t before = residentBytes();
    for (void*& p : blocks) {
      p = a.rawAlloc(kLength, 8);
      static_cast<char*>(p)[0] = 1;  // touched, as a real block would be
    }
    size_t after = residentBytes();
    rssPerBlock = static_cast<double>(after - before) / kBlocks;
    if (subject.gpa) {
      auto usage = subject.gpa->usage();
      pagesPerBlock = static_cast<double>(usage.slabBytes + usage.bookkeepingBytes) / kBlocks;
    } else {
      // malloc's size word plus the rounded usable size.
      pagesPerBlock = static_cast<double>(::malloc_usable_size(blocks[0]) + sizeof(size_t));
    }
    for (void* p : blocks) a.rawFree(p, kLength, 8);
  }
  state.counters["rss_per_block"] = rssPerBlock;
  state.counters["pages_per_block"] = pagesPerBlock;
  state.counters["overhead_per_block"] = pagesPerBlock - kLength;
  label(state);
}
BENCHMARK(BM_MemoryPerBlock)->Arg(kMalloc)->Arg(kGpa)->Arg(kGpaWithStacks)->Iterations(1);

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
