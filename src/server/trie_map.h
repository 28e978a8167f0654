// TrieMap: the server's map from trie name to its `Trie`.
//
// Open addressing with linear probing over one array of entries, grown by
// doubling at 75 percent load; nothing is ever removed.  Names compare by
// content, byte for byte and case-sensitive.  The map owns its entry
// array only; the name keys and the `Trie` records it holds are owned by
// the server (`Server.deinit` walks the entries and releases both).  Its
// iteration order is never shown to anyone.
//
//   entries_ -> [ {hash, name, trie} | {empty} | {hash, name, trie} | ... ]
//   an entry is empty while its `trie` is null
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"

namespace morvane {

struct Trie;

class TrieMap {
 public:
  struct Entry {
    uint64_t hash;
    Bytes name;
    Trie* trie;  // null marks an empty entry
  };

  explicit TrieMap(Allocator allocator) : allocator_(allocator) {}
  TrieMap(const TrieMap&) = delete;
  TrieMap& operator=(const TrieMap&) = delete;

  // The trie stored under `name`, or null.  Never allocates.
  Trie* get(Bytes name) const;

  // Stores `trie` under `name`, which must not be present yet.  The map
  // keeps `name`'s bytes as the key, so the caller hands over a copy that
  // lives as long as the map.  On OutOfMemory the map is unchanged and the
  // caller still owns both.
  Outcome<void> put(Bytes name, Trie* trie);

  size_t size() const { return size_; }

  // The entries' storage, empty entries included (their `trie` is null).
  std::span<const Entry> entries() const { return entries_; }

  // Releases the entry storage only.
  void deinit();

 private:
  static uint64_t hashName(Bytes name);
  Outcome<void> grow();
  void place(const Entry& entry);

  Allocator allocator_;
  std::span<Entry> entries_;
  size_t size_ = 0;
};

}  // namespace morvane
