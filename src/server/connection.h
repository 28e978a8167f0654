// Connection: everything the server keeps for one accepted client.
//
// Created on the heap by the accept callback and released through its own
// `allocator` exactly when its last operation has ended:
//   - its receive has ended (the read callback returned disarm),
//   - its close has completed, where one was requested,
//   - no send of it is in flight or waiting.
// Its address is the user data of every operation of the client and its
// three completions live inside it, so it never moves once the first
// receive is armed.  The socket descriptor is not kept here: it travels in
// the operations and comes back as the TCPStream argument of each callback.
//
// A client that sends requests but does not read its replies would make
// the send path hold them without end; once the bytes it holds pass
// kMaxWaitingReplyBytes, the next reply is not queued: the waiting replies
// are released unsent and the connection is closed (replies.h).
//
// Every live connection is also linked into its server's list, so that the
// server can release those whose operations were dropped with the loop.
#pragma once

#include <cstddef>

#include "base/allocator.h"
#include "event_loop/watcher/tcp.h"
#include "src/server/send_queue.h"

namespace morvane {

struct Server;

inline constexpr size_t kReceiveBufferSize = 8192;
// The most that the sends of one connection may hold before it is closed.
inline constexpr size_t kMaxWaitingReplyBytes = size_t{64} << 20;

struct Connection {
  Allocator allocator;
  Server* server;
  char buffer[kReceiveBufferSize];  // unset until the first receive fills it
  Completion readCompletion;
  Completion closeCompletion;
  Completion writeCompletion;

  // Send state: at most one send in flight on writeCompletion; the others
  // wait in `sends`, oldest first.
  SendQueue sends;
  PendingSend inFlight{};
  bool sendInFlight = false;
  // What the sends in flight and waiting hold: for each, its record and
  // the reply block it releases.
  size_t heldBytes = 0;
  // Set when the held bytes passed the bound: no reply is queued any more,
  // a send still completing does not log, and the close is requested.
  bool abandoned = false;
  bool readEnded = false;
  bool closeRequested = false;
  bool closeCompleted = false;

  // Links of the server's list of live connections.
  Connection* prev = nullptr;
  Connection* next = nullptr;

  Connection(Allocator a, Server* s) : allocator(a), server(s), sends(a) {}

  // True once every operation of the connection has ended (see above).
  bool lastOperationEnded() const {
    return readEnded && !sendInFlight && sends.empty() && (!closeRequested || closeCompleted);
  }
};

// Releases the connection if its last operation has ended; the pointer
// must not be used after the call.
void releaseIfDone(Connection* conn);

// Releases the connection and everything its waiting sends hold, whatever
// state its operations are in (used when the loop dropped them).
void releaseConnection(Connection* conn);

}  // namespace morvane
