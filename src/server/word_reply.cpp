#include "src/server/word_reply.h"

#include "base/copy_bytes.h"
#include "src/resp/encode.h"

namespace morvane {

Outcome<void> WordReply::noteFailure(Outcome<void> outcome) {
  if (!outcome) failed_ = true;
  return outcome;
}

// The first block, with room for the RESP count in front.
Outcome<void> WordReply::startIfNeeded() {
  if (started_) return {};
  MV_TRY(noteFailure(chain_.start(form_ == RequestType::resp ? kMaxArrayPieceHeader : 0)));
  started_ = true;
  return {};
}

// Most words fit in the last block whole, header and line end included,
// and are written there in one go; the rest go piece by piece.
Outcome<void> WordReply::found(const char* word, size_t length) {
  MV_TRY(startIfNeeded());
  words_++;
  if (form_ == RequestType::inline_) {
    if (char* at = chain_.room(length + 1)) {
      copyBytes(at, word, length);
      at[length] = '\n';
      chain_.commit(length + 1);
      return {};
    }
    return appendSpanning(word, length);
  }
  if (char* start = chain_.room(kMaxArrayPieceHeader + length + 2)) {
    char* at = putBulkStringHeader(start, length);
    copyBytes(at, word, length);
    at += length;
    at[0] = '\r';
    at[1] = '\n';
    chain_.commit(static_cast<size_t>(at + 2 - start));
    return {};
  }
  return appendSpanning(word, length);
}

// A word that does not fit in the last block: its pieces go over blocks.
Outcome<void> WordReply::appendSpanning(const char* word, size_t length) {
  if (form_ == RequestType::inline_) {
    MV_TRY(noteFailure(chain_.append(word, length)));
    return noteFailure(chain_.append("\n", 1));
  }
  char header[kMaxArrayPieceHeader];
  char* end = putBulkStringHeader(header, length);
  MV_TRY(noteFailure(chain_.append(header, static_cast<size_t>(end - header))));
  MV_TRY(noteFailure(chain_.append(word, length)));
  return noteFailure(chain_.append("\r\n", 2));
}

Outcome<ReplyChain> WordReply::finish() {
  if (form_ == RequestType::resp) {
    MV_TRY(startIfNeeded());
    char header[kMaxArrayPieceHeader];
    char* end = putArrayHeader(header, words_);
    chain_.prepend(Bytes(header, static_cast<size_t>(end - header)));
  }
  chain_.finish();
  return std::move(chain_);
}

}  // namespace morvane
