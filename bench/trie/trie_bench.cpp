// Insertion, membership and prefix search over a dictionary-sized word
// set, in time per word and per byte, and the memory a stored word costs.
//
// Words: /usr/share/dict/words when it is installed, else 120,000 words
// generated from a fixed random start.  Memory is measured through a counting
// allocator: the bytes the trie holds after inserting every word, divided
// by the number of distinct words stored; beside it, the slab memory the
// general-purpose allocator uses for the same trie.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/gpa.h"
#include "base/list.h"
#include "src/trie/trie.h"
#include "tests/support/c_allocator.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

struct WordSet {
  std::vector<std::string> words;
  size_t bytes = 0;
  size_t distinct = 0;
  const char* source = "";
};

std::vector<std::string> generatedWords() {
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int> length(3, 14);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> out;
  for (size_t i = 0; i < 120000; i++) {
    std::string w(static_cast<size_t>(length(random)), ' ');
    for (char& c : w) c = static_cast<char>(letter(random));
    out.push_back(std::move(w));
  }
  return out;
}

const WordSet& wordSet() {
  static const WordSet set = [] {
    WordSet s;
    std::ifstream in("/usr/share/dict/words");
    for (std::string line; std::getline(in, line);) s.words.push_back(line);
    s.source = "/usr/share/dict/words";
    if (s.words.size() < 100000) {
      s.words = generatedWords();
      s.source = "generated (fixed start 20240611)";
    }
    for (const std::string& w : s.words) s.bytes += w.size();
    s.distinct = std::set<std::string>(s.words.begin(), s.words.end()).size();
    std::fprintf(stderr, "words: %zu (%zu distinct, %zu bytes) from %s\n", s.words.size(),
                 s.distinct, s.bytes, s.source);
    return s;
  }();
  return set;
}

// Time per item (shown in seconds with an SI prefix, e.g. "61.7ns") for
// `items` items done per iteration.
benchmark::Counter timePer(double items) {
  return benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void reportPerWordAndByte(benchmark::State& state, double words, double bytes) {
  state.counters["time_per_word"] = timePer(words);
  state.counters["time_per_byte"] = timePer(bytes);
}

void insertAll(Trie& trie, const WordSet& set) {
  for (const std::string& w : set.words) {
    if (!trie.insert(w)) std::abort();
  }
}

void BM_Insert(benchmark::State& state) {
  const WordSet& set = wordSet();
  GeneralPurposeAllocator gpa;
  for (auto _ : state) {
    Trie trie = Trie::init(gpa.allocator());
    insertAll(trie, set);
    state.PauseTiming();
    trie.deinit();  // early, so that the release is not timed
    state.ResumeTiming();
  }
  reportPerWordAndByte(state, static_cast<double>(set.words.size()),
                       static_cast<double>(set.bytes));
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond);

void BM_Contains(benchmark::State& state) {
  const WordSet& set = wordSet();
  GeneralPurposeAllocator gpa;
  Trie trie = Trie::init(gpa.allocator());
  insertAll(trie, set);
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& w : set.words) found += trie.contains(w) ? 1 : 0;
    if (found != set.words.size()) std::abort();
    benchmark::DoNotOptimize(found);
  }
  reportPerWordAndByte(state, static_cast<double>(set.words.size()),
                       static_cast<double>(set.bytes));
}
BENCHMARK(BM_Contains)->Unit(benchmark::kMillisecond);

// Searches under the first `state.range(0)` bytes of every 100th word
// (range 0: the empty prefix, once, which enumerates the whole trie);
// the time is counted per word and per byte handed out.
void BM_PrefixSearch(benchmark::State& state) {
  const WordSet& set = wordSet();
  const size_t prefixLength = static_cast<size_t>(state.range(0));
  std::vector<std::string> prefixes;
  for (size_t i = 0; i < set.words.size(); i += 100) {
    const std::string& word = set.words[i];
    if (word.size() >= prefixLength) prefixes.push_back(word.substr(0, prefixLength));
    if (prefixLength == 0) break;
  }
  GeneralPurposeAllocator gpa;
  Trie trie = Trie::init(gpa.allocator());
  insertAll(trie, set);
  double words = 0, bytes = 0;
  for (auto _ : state) {
    words = bytes = 0;
    for (const std::string& p : prefixes) {
      OwnedStringList result(gpa.allocator());
      if (!trie.prefixSearch(result, p)) std::abort();
      words += static_cast<double>(result.size());
      for (Bytes w : result.items()) bytes += static_cast<double>(w.size());
    }
  }
  reportPerWordAndByte(state, words, bytes);
  state.counters["words_per_iteration"] = words;
}
BENCHMARK(BM_PrefixSearch)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The walk alone under the empty prefix: every word of the trie handed to
// a sink that only counts its bytes, as a reply written during the walk
// sees them; the time per word is what the walk itself costs.
struct CountingSink {
  size_t words = 0;
  size_t bytes = 0;
  Outcome<void> found(const char*, size_t length) {
    words++;
    bytes += length;
    return {};
  }
};

// Arg 0: as the insertions left the tables; arg 1: once they have been
// laid out again in the order the walk reads them (Trie::relayout).
void BM_WalkWholeTrie(benchmark::State& state) {
  GeneralPurposeAllocator gpa;
  Trie trie = Trie::init(gpa.allocator());
  insertAll(trie, wordSet());
  if (state.range(0) == 1) trie.relayout();
  CountingSink sink;
  for (auto _ : state) {
    sink = CountingSink{};
    if (!trie.forEachWordWithPrefix("", sink)) std::abort();
  }
  reportPerWordAndByte(state, static_cast<double>(sink.words), static_cast<double>(sink.bytes));
}
BENCHMARK(BM_WalkWholeTrie)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Laying out the whole trie of the word list once.
void BM_Relayout(benchmark::State& state) {
  GeneralPurposeAllocator gpa;
  Trie trie = Trie::init(gpa.allocator());
  insertAll(trie, wordSet());
  for (auto _ : state) trie.relayout();
}
BENCHMARK(BM_Relayout)->Unit(benchmark::kMillisecond);

// One search, with the release of its results, as the server does it for
// one `tprefix` request.  Returns the number of words found.
size_t searchAndRelease(const Trie& trie, Allocator allocator, std::string_view prefix) {
  OwnedStringList result(allocator);
  if (!trie.prefixSearch(result, prefix)) std::abort();
  return result.size();
}

// One search under a fixed prefix of the word list, the size of a large
// (`dis`: 1,002 words of /usr/share/dict/words) and of a small (`accel`:
// 10 words) reply.
void BM_SearchOnePrefix(benchmark::State& state, const char* prefix) {
  const WordSet& set = wordSet();
  GeneralPurposeAllocator gpa;
  Trie trie = Trie::init(gpa.allocator());
  insertAll(trie, set);
  size_t found = 0;
  for (auto _ : state) found = searchAndRelease(trie, gpa.allocator(), prefix);
  state.counters["words"] = static_cast<double>(found);
  state.counters["time_per_word"] = timePer(static_cast<double>(found));
}
BENCHMARK_CAPTURE(BM_SearchOnePrefix, dis, "dis")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SearchOnePrefix, accel, "accel")->Unit(benchmark::kMicrosecond);

// The search a hostile client can ask for: `state.range(0)` random words of
// 8,000 bytes (the longest a request comfortably carries) in one trie, all
// listed by the empty prefix.  The walk is as deep as a word is long.
void BM_SearchLongWords(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  constexpr size_t kLength = 8000;
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<int> letter('a', 'z');
  GeneralPurposeAllocator gpa;
  Trie trie = Trie::init(gpa.allocator());
  for (size_t i = 0; i < count; i++) {
    std::string w(kLength, ' ');
    for (char& c : w) c = static_cast<char>(letter(random));
    if (!trie.insert(w)) std::abort();
  }
  size_t found = 0;
  for (auto _ : state) found = searchAndRelease(trie, gpa.allocator(), "");
  if (found != count) std::abort();
  state.counters["bytes_listed"] = static_cast<double>(count * kLength);
}
BENCHMARK(BM_SearchLongWords)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

struct TableCensus {
  size_t tables = 0;
  size_t slots = 0;
};

void countTables(const TrieNode& node, TableCensus& census) {
  const auto& table = node.children;
  if (table.capacity() == 0) return;
  census.tables++;
  census.slots += table.capacity();
  for (uint32_t s = table.nextUsedSlot(0); s < table.capacity(); s = table.nextUsedSlot(s + 1)) {
    countTables(table.childAt(s), census);
  }
}

// Bytes held by the trie per stored word, counted at the allocator.
void BM_MemoryPerWord(benchmark::State& state) {
  const WordSet& set = wordSet();
  for (auto _ : state) {
    FailingAllocator counting(cAllocator(), FailingAllocator::kNever);
    Trie trie = Trie::init(counting.allocator());
    insertAll(trie, set);
    const double held = static_cast<double>(counting.allocatedBytes() - counting.freedBytes());
    TableCensus census;
    countTables(*trie.root, census);
    state.counters["bytes_per_word"] = held / static_cast<double>(set.distinct);
    state.counters["bytes_held"] = held;
    state.counters["tables"] = static_cast<double>(census.tables);
    state.counters["slots"] = static_cast<double>(census.slots);
    state.counters["words"] = static_cast<double>(set.distinct);
    trie.deinit();  // before the second trie is built: one at a time in memory

    // The same trie in the server's allocator: what its slabs occupy,
    // size-class rounding included.
    GeneralPurposeAllocator gpa;
    const size_t slabsBefore = gpa.usage().slabBytes;
    Trie served = Trie::init(gpa.allocator());
    insertAll(served, set);
    state.counters["gpa_slab_bytes_per_word"] =
        static_cast<double>(gpa.usage().slabBytes - slabsBefore) /
        static_cast<double>(set.distinct);
  }
}
BENCHMARK(BM_MemoryPerWord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
