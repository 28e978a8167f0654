// TrieMap: the server's map from trie name to its `Trie`.
//
// Open addressing with linear probing over one array of entries, grown by
// doubling at 75 percent load; nothing is ever removed.  Names compare by
// content, byte for byte and case-sensitive.  The map owns its entry
// array, every name key and every `Trie` record it holds, all made by its
// allocator.  It releases them at scope end, or earlier with `deinit`:
// entry by entry in storage order, the trie (`Trie.deinit`, then its
// record) and then its name, and last the entry array.  Its iteration
// order is never shown to anyone.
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
  explicit TrieMap(Allocator allocator) : allocator_(allocator) {}
  TrieMap(const TrieMap&) = delete;
  TrieMap& operator=(const TrieMap&) = delete;
  ~TrieMap() { deinit(); }

  // The trie stored under `name`, or null.  Never allocates.
  Trie* get(Bytes name) const;

  // Stores `trie` under `name`, which must not be present yet.  On success
  // the map owns both: `name` is a byte string made by the map's allocator
  // that becomes the key, and `trie` a record made by its `create`.  On
  // OutOfMemory the map is unchanged and the caller still owns both.
  Outcome<void> put(Bytes name, Trie* trie);

  size_t size() const { return size_; }

  // Releases every trie, every name and the entry storage (in the order
  // above) now rather than at scope end; the map is empty afterwards.
  void deinit();

 private:
  struct Entry {
    uint64_t hash;
    Bytes name;  // owned by the map
    Trie* trie;  // owned by the map; null marks an empty entry
  };

  static uint64_t hashName(Bytes name);
  Outcome<void> grow();
  void place(const Entry& entry);

  Allocator allocator_;
  std::span<Entry> entries_;
  size_t size_ = 0;
};

}  // namespace morvane
