/*
 * Keeps trie records under name keys in one open-addressed array. `put` grows the array before the
 * load would pass three quarters, then `place` probes linearly from the hash's low bits to the
 * first empty entry; `get` follows the same probe until it finds a match or an empty entry.
 */
#include "src/server/trie_map.h"

#include "base/invariant.h"
#include "src/trie/trie.h"

namespace morvane {

uint64_t TrieMap::hashName(Bytes name) {
  // FNV-1a, 64 bits: names are short and the order is never observed.
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

Trie* TrieMap::get(Bytes name) const {
  // With no entries the array may be empty, and `size() - 1` would wrap around.
  if (size_ == 0) return nullptr;
  uint64_t hash = hashName(name);
  size_t mask = entries_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& e = entries_[i];
    if (e.trie == nullptr) return nullptr;
    if (e.hash == hash && e.name == name) return e.trie;
  }
}

void TrieMap::place(const Entry& entry) {
  size_t mask = entries_.size() - 1;
  size_t i = entry.hash & mask;
  while (entries_[i].trie != nullptr) i = (i + 1) & mask;
  entries_[i] = entry;
}

Outcome<void> TrieMap::grow() {
  size_t capacity = entries_.empty() ? 8 : entries_.size() * 2;
  auto fresh = allocator_.alloc<Entry>(capacity);
  if (!fresh) return propagate(fresh.error());
  for (Entry& e : *fresh) e = Entry{0, Bytes(), nullptr};
  std::span<Entry> old = entries_;
  entries_ = *fresh;
  // Home slots depend on the mask, so every entry is re-placed into the doubled array.
  for (const Entry& e : old) {
    if (e.trie != nullptr) place(e);
  }
  allocator_.free(old);
  return {};
}

Outcome<void> TrieMap::put(Bytes name, Trie* trie) {
  invariant(trie != nullptr, "a trie map entry needs a trie");
  // With 8 entries, the 6th put checks 6*4 > 24 (no), the 7th checks 28 > 24 and grows to 16
  // first, so an empty entry always ends a probe.
  if ((size_ + 1) * 4 > entries_.size() * 3) MV_TRY(grow());
  place(Entry{hashName(name), name, trie});
  size_++;
  return {};
}

void TrieMap::deinit() {
  for (const Entry& entry : entries_) {
    if (entry.trie == nullptr) continue;
    allocator_.destroy(entry.trie);  // its tables first, then the record
    allocator_.free(entry.name);
  }
  allocator_.free(entries_);
  entries_ = {};
  size_ = 0;
}

}  // namespace morvane
