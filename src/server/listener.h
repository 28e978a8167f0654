// Listener: the server's listening socket and its accept, and how it holds
// back when accepting fails.
//
// The record lives in the frame of `listenAndRun` (server.cpp, called by
// `Server::run`) for the whole run of the loop, and so do its two
// completions, the accept and the retry timer.  It is declared there
// before the loop so that the ring goes down before the record does; the
// server points at it meanwhile.
// It holds nothing on the heap and never moves or copies.  The listening
// socket it opens is deliberately never closed, on any path (after a
// failed bind or listen, or after the run, too): it stays open until the
// process ends, which follows the end of the run at once.
//
// The accept is armed once and re-armed after every client, with two
// exceptions:
//   - a failed accept (descriptors exhausted, say) is not re-armed at once,
//     which would fail again at full speed: it waits until a connection
//     has been released (which may have freed a descriptor) or until the
//     retry timer has run for about 100 ms, whichever comes first.  At most
//     one timer is in flight; a timer that ends after the accept was
//     re-armed by a release does nothing, unless that accept has failed
//     again meanwhile: the timer then re-arms the accept, less than 100 ms
//     after that second failure.
//   - when the record of a new connection cannot be allocated, that
//     client's socket is closed at once and accepting stops for the rest
//     of the run (`stoppedForMemory`): the run then ends once the clients
//     already connected have gone, with OutOfMemory.
// Everything runs on the loop's thread, inside callbacks or before the run.
#pragma once

#include <time.h>

#include "base/error.h"
#include "event_loop/watcher/tcp.h"

namespace morvane {

struct Server;

inline constexpr int64_t kAcceptRetryNanoseconds = 100'000'000;

// The retry timer's deadline: `kAcceptRetryNanoseconds` after `now`, a
// reading of the monotonic clock, with whole seconds carried into
// `tv_sec` so that `tv_nsec` stays below one second.
__kernel_timespec acceptRetryDeadline(timespec now);

struct Listener {
  TCPStream socket{};  // the listening socket, open from `open` on
  Server* server = nullptr;
  Loop* loop = nullptr;
  Completion accept;
  Completion retryTimer;
  bool waitingToRetry = false;  // an accept failed and is not armed
  bool timerArmed = false;
  bool stoppedForMemory = false;

  explicit Listener(Server* s) : server(s) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket on `address` (socket, SO_REUSEADDR and
  // bind, listen with `backlog`) for accepts on `loop`.  Errors: those of
  // TCPStream's init, bind and listen, unchanged.
  Outcome<void> open(Loop* loop, const Address& address, uint32_t backlog);
  // Arms the accept on the loop.
  void arm();
  // After a failed accept: wait for a release or the timer.
  void pauseAfterFailure();
  // A connection has been released: a waiting accept is armed again.
  void connectionReleased();
  // The connection record of `client` could not be allocated.
  void stopForMemory(TCPStream client);
};

}  // namespace morvane
