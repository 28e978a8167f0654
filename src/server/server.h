// Server: the listener, the map of named tries, and the live connections.
//
// In the program, the `Server` value lives in the frame of `serve`
// (src/main/program.cpp) from `Server::init` until its scope ends (or
// `Server::deinit`, which releases the same earlier); its address is the
// user data of the accept and of its `dropTimer`, so it stays in one
// place while the loop runs.  It owns the `TrieMap` record, the map's
// storage, every name key and every `Trie` (with all its nodes), and
// releases them at scope end: entry by entry the trie and then its name,
// then the storage, then the record.  It moves before its run (the
// moved-from server owns nothing) and never copies.  `run` holds neither
// the `Loop` nor the `Listener` (listening socket, accept `Completion`
// and retry timer): both live in the frame of `listenAndRun`
// (server.cpp), which `run` calls, for the whole run of the loop;
// `listener` points at the latter meanwhile.
// When `run` returns, the ring has gone down; the listening socket stays
// open until the process ends.  Connections own themselves (see
// connection.h); the server only links them so that it can release those
// whose operations were dropped when the loop fails, and lists those whose
// dropped sends wait for their release (dropped_sends.h).
#pragma once

#include <cstddef>

#include "base/allocator.h"
#include "base/error.h"
#include "base/memory_release.h"
#include "event_loop/queue/intrusive.h"
#include "event_loop/watcher/tcp.h"
#include "src/server/connection.h"
#include "src/server/trie_map.h"

namespace morvane {

struct Connection;
struct Listener;

inline constexpr uint32_t kRingEntries = 256;
inline constexpr uint32_t kListenBacklog = 128;

struct Server {
  Allocator allocator;
  Address address;
  TrieMap* tries = nullptr;
  Connection* liveConnections = nullptr;  // linked through Connection::prev/next
  Listener* listener = nullptr;           // while `run` runs the loop
  // Connections whose dropped sends wait to be released, in turn; while
  // any is queued, `dropTimer` is armed (dropped_sends.h).
  Intrusive<Connection, &Connection::nextDropping> dropping;
  Completion dropTimer;
  // The allocator's hook for giving back what it keeps for reuse (unset:
  // nothing to give back), and the timer that calls it while the server
  // runs (release_timer.h).
  MemoryRelease memoryRelease;
  Completion releaseTimer;
  bool releaseTimerArmed = false;

  static Outcome<Server> init(Allocator allocator, Address address);

  Server(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server& operator=(Server&&) = delete;
  ~Server() { deinit(); }

  // Creates the loop, sets up the listener, arms one accept and runs the
  // loop until nothing is pending.  Errors are those of the loop and the
  // socket set-up, passed on unchanged, and OutOfMemory when the loop
  // ended because accepting stopped for lack of memory.
  Outcome<void> run();

  // Releases the map, its names and its tries before the server's scope
  // ends; the server owns nothing afterwards.
  void deinit();

  void link(Connection* conn);
  void unlink(Connection* conn);
  // Releases every connection still linked (after a failed loop run), with
  // the sends they dropped.
  void releaseDroppedConnections();

 private:
  Server(Allocator allocator, Address address, TrieMap* tries)
      : allocator(allocator), address(address), tries(tries) {}
};

CallbackAction acceptCallback(Server* server, Loop* loop, Completion* completion,
                              Outcome<TCPStream> result);

}  // namespace morvane
