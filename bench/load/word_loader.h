// Filling a server with the words of a word file, one request at a time,
// before a comparison.
//
// Morvane: `set NAME WORD` has no reply, so its effect can only be seen
// through `get`.  Each set goes out on one connection and is confirmed by
// `get NAME WORD` answering "t" on a second connection before the next set
// is sent; a get that still answers "f", or "trie not found" while the set
// that creates the trie has not been handled, is repeated for a short
// while (and never past the time cap).  A
// reply on the set connection can only be an error reply, and stops the
// load.  Keeping set and get on separate connections keeps a single request
// in flight on each.
//
// Redis: `ZADD zset 0 WORD` and `SADD set WORD`, each waiting for its
// integer reply.
//
// Words are the lines of the file (a CR before the LF is dropped); empty
// lines are skipped.  A file that cannot be read to its end (a directory,
// or a read that fails after some lines) is not a word file: the load does
// not begin, rather than store the words read before the failure and pass
// for a whole load.
//
// A load begins once the words are read and its connections are open;
// the report says whether it got that far.  With a progress sink, a line
// counts the words stored, from the same single thread as the load.
#pragma once

#include <string>
#include <vector>

#include "bench/load/progress_line.h"

namespace morvane::load {

struct WordLoadOptions {
  std::string host = "127.0.0.1";
  int port = 4657;
  std::string file;
  std::string trie = "words";  // Morvane
  std::string zsetKey = "z";   // Redis; empty: no sorted set
  std::string setKey = "s";    // Redis; empty: no set
  double durationCap = 600;    // seconds for the whole load
  ProgressSink progress;       // progress lines; empty: none
  Clock::duration progressEvery = kProgressEvery;
};

struct WordLoadReport {
  bool ok = false;
  bool began = false;        // the words were read and the connections opened
  long long words = 0;       // words confirmed stored
  long long requests = 0;    // requests sent, retried gets included
  long long retries = 0;     // gets repeated because the set was not yet visible
  double seconds = 0;        // the whole run, from before the file is read
  std::string failure;       // why the load stopped, when !ok
};

// The words of `file`, or false with `why`: "cannot open FILE: " or
// "cannot read FILE: " and the system's reason, when the open or any read
// fails.
// After a failure `words` may hold some of the file's words.
bool readWords(const std::string& file, std::vector<std::string>& words, std::string& why);

WordLoadReport loadWordsIntoMorvane(const WordLoadOptions& options);
WordLoadReport loadWordsIntoRedis(const WordLoadOptions& options);

}  // namespace morvane::load
