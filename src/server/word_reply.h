// The `tprefix` reply, written while the prefix search finds its words.
//
// A `WordReply` is the search's sink (subtree_walk.h): each word the walk
// finds is encoded at once into a reply chain (reply_chain.h), in the
// request's form, so the words are never copied one by one, collected in
// a list or encoded in a second pass, and a reply of any size grows
// without a copy.
//
//   RESP:    [ room for "*N\r\n" | "$len\r\nword\r\n" ... ]   the count is
//            written into the room once the walk has ended (`finish`)
//   inline:  [ "word\n" ... ]                                 no header
//
// The bytes are exactly those of the reply the lines would get from
// `respond` (replies.h): a RESP array of bulk strings, "*0\r\n" when no
// word was found; in the inline form each word followed by "\n", and
// nothing at all for no word.
//
// Ownership: the reply owns its chain until `finish` hands it over.  On
// OutOfMemory the bytes written so far stay in the chain, which releases
// them at scope end.
#pragma once

#include <cstddef>

#include "base/allocator.h"
#include "base/copy_bytes.h"
#include "base/error.h"
#include "src/resp/encode.h"
#include "src/server/reply_chain.h"
#include "src/server/request.h"

namespace morvane {

class WordReply {
 public:
  WordReply(Allocator allocator, RequestType form) : chain_(allocator), form_(form) {}

  // The sink: appends one found word in the reply's form.  Most words fit
  // in the last block whole, header and line end included, and are
  // written there in one go (inline here, since the walk calls this for
  // every word); the rest go through `foundSpanning`.
  Outcome<void> found(const char* word, size_t length) {
    if (started_) [[likely]] {
      if (form_ == RequestType::resp) {
        if (char* start = chain_.room(kMaxArrayPieceHeader + length + 2)) {
          char* at = putBulkStringHeader(start, length);
          copyBytes(at, word, length);
          at += length;
          at[0] = '\r';
          at[1] = '\n';
          chain_.commit(static_cast<size_t>(at + 2 - start));
          words_++;
          return {};
        }
      } else if (char* at = chain_.room(length + 1)) {
        copyBytes(at, word, length);
        at[length] = '\n';
        chain_.commit(length + 1);
        words_++;
        return {};
      }
    }
    return foundSpanning(word, length);
  }

  // Completes the reply (the RESP count, the last block at its exact
  // length) and hands it over.  OutOfMemory only when a RESP reply of no
  // word cannot get its one block.
  Outcome<ReplyChain> finish();

 private:
  Outcome<void> startIfNeeded();
  Outcome<void> foundSpanning(const char* word, size_t length);

  ReplyChain chain_;
  RequestType form_;
  size_t words_ = 0;
  bool started_ = false;
};

}  // namespace morvane
