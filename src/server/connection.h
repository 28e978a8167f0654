// Connection: everything the server keeps for one accepted client.
//
// Created on the heap by the accept callback and released through its own
// `allocator` once its last operation has ended.  That operation is the
// close of its socket: the close is requested only when the receive ends
// for good (or from inside the read callback that then ends it), and it
// starts only once no send is in flight or waiting; so the close callback
// releases the connection, unless dropped sends (below) remain: then the
// server's release of the last of them does.  Its address is the user
// data of every operation of the client and its three completions live
// inside it, so it never moves or copies once the first receive is armed.
// The socket descriptor is not kept here: it travels in the operations
// and comes back as the TCPStream argument of each callback.
//
// What the sends hold belongs to the connection: the waiting blocks to
// its `SendQueue`, the block in flight to its `PendingSend`, the blocks
// dropped unsent to its `dropped` queue; each releases what it holds when
// the connection is released.
//
// A client that sends requests but does not read its replies would make
// the send path hold them without end; once the bytes it holds pass
// kMaxWaitingReplyBytes, the next reply is not queued: the connection is
// given up, its send in flight cut short, the waiting replies dropped
// unsent, nothing more that it sends is read, and it is closed
// (replies.h).  What a reply holds is its block and one fixed record
// (PendingSend::heldFor, send_queue.h).
//
// Sends dropped unsent (those waiting when a send failed or the
// connection was given up) no longer count in `heldBytes`; they stay in
// the connection's `dropped` queue until the server has released them,
// over the next loop passes (dropped_sends.h).
//
// Every live connection is also linked into its server's list, so that the
// server can release those whose operations were dropped with the loop.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/allocator.h"
#include "event_loop/watcher/tcp.h"
#include "src/server/send_queue.h"

namespace morvane {

struct Server;

// How far a connection is on its way to its close.  Once requested, the
// close starts as soon as no send is in flight or waiting, and no reply is
// queued any more.
enum class CloseState : uint8_t {
  open,       // the receive is armed or being handled
  requested,  // the receive has ended for good
  givenUp,    // as requested, for a client that left its replies unread:
              // the send cut short by the shutdown writes no line, and
              // the receive is not armed again
  closed,     // the close has completed while dropped sends remained: the
              // release of the last of them releases the connection
};

inline constexpr size_t kReceiveBufferSize = 8192;
// The most blocks of a chained reply (reply_chain.h) that one send
// gathers: 1 MiB of 16 KiB blocks, so that even the largest reply goes
// out in a few kernel operations.
inline constexpr size_t kMaxSendParts = 64;
// The most that the sends of one connection may hold before it is closed.
inline constexpr size_t kMaxWaitingReplyBytes = size_t{64} << 20;
// The most of the dropped sends (PendingSend::heldFor each) that the
// server releases in one loop pass, over all connections; a larger reply
// goes alone (dropped_sends.h).  Small enough that a pass stays short (the
// kernel gives 1 MiB of pages back in well under a millisecond), large
// enough that the timer's own cost per pass stays small beside it.
inline constexpr size_t kDroppedBytesPerPass = size_t{1} << 20;

struct Connection {
  Allocator allocator;
  Server* server;
  char buffer[kReceiveBufferSize];  // unset until the first receive fills it
  Completion readCompletion;
  Completion closeCompletion;
  Completion writeCompletion;

  // Send state: at most one send in flight on writeCompletion; the others
  // wait in `sends`, oldest first.  Sends wait only behind one in flight.
  SendQueue sends;
  PendingSend inFlight;
  // The parts of the send in flight when its reply is a chain: the
  // kernel reads them until the send completes.
  ::msghdr sendMessage{};
  ::iovec sendParts[kMaxSendParts];
  // What the sends in flight and waiting hold against the bound: for
  // each reply, its block and one fixed record (PendingSend::heldFor);
  // the queue's own array is not counted (send_queue.h).
  size_t heldBytes = 0;
  // Sends dropped unsent, oldest first, not yet released; while any
  // remain, the connection is in the server's queue of those to release.
  SendQueue dropped;
  CloseState closeState = CloseState::open;

  // Links of the server's list of live connections.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  // The next connection in the server's queue of dropped sends to release.
  Connection* nextDropping = nullptr;

  Connection(Allocator a, Server* s) : allocator(a), server(s), sends(a), dropped(a) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool sendInFlight() const { return inFlight.active(); }
  bool closeRequested() const { return closeState != CloseState::open; }
  bool givenUp() const { return closeState == CloseState::givenUp; }
};

// Releases the connection with everything its sends still hold, whatever
// state its operations are in: from the callback of its close, or once
// the loop has dropped its operations.  A listener that waits to accept
// again is told, since the release may have given back a descriptor.  The
// pointer must not be used after the call.
void releaseConnection(Connection* conn);

}  // namespace morvane
