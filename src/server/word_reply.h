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
// them at scope end; `failed` tells a failure of the reply's own memory
// from one of the walk's.
#pragma once

#include <cstddef>

#include "base/allocator.h"
#include "base/error.h"
#include "src/server/reply_chain.h"
#include "src/server/request.h"

namespace morvane {

class WordReply {
 public:
  WordReply(Allocator allocator, RequestType form) : chain_(allocator), form_(form) {}

  // The sink: appends one found word in the reply's form.
  Outcome<void> found(const char* word, size_t length);

  // Completes the reply (the RESP count, the last block at its exact
  // length) and hands it over.  OutOfMemory only when a RESP reply of no
  // word cannot get its one block.
  Outcome<ReplyChain> finish();

  // Whether the reply's own memory ran out.
  bool failed() const { return failed_; }
  size_t words() const { return words_; }

 private:
  Outcome<void> startIfNeeded();
  Outcome<void> appendSpanning(const char* word, size_t length);
  Outcome<void> noteFailure(Outcome<void> outcome);

  ReplyChain chain_;
  RequestType form_;
  size_t words_ = 0;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace morvane
