#include "src/server/word_reply.h"

namespace morvane {

// The first block, with room for the RESP count in front.
Outcome<void> WordReply::startIfNeeded() {
  if (started_) return {};
  MV_TRY(chain_.start(form_ == RequestType::resp ? kMaxArrayPieceHeader : 0));
  started_ = true;
  return {};
}

// The first word, and a word that does not fit in the last block: its
// pieces go over blocks.
Outcome<void> WordReply::foundSpanning(const char* word, size_t length) {
  MV_TRY(startIfNeeded());
  words_++;
  if (form_ == RequestType::inline_) {
    MV_TRY(chain_.append(word, length));
    return chain_.append("\n", 1);
  }
  char header[kMaxArrayPieceHeader];
  char* end = putBulkStringHeader(header, length);
  MV_TRY(chain_.append(header, static_cast<size_t>(end - header)));
  MV_TRY(chain_.append(word, length));
  return chain_.append("\r\n", 2);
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
