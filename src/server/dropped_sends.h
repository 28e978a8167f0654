// Sends dropped unsent, and their release over loop passes.
//
// When a send fails, the sends waiting behind it would fail the same way;
// when a client is given up for its unread replies, what waits will never
// be read.  Either way the waiting sends are dropped: they leave the
// connection's `sends` for its `dropped` queue (a swap of the two
// queues, which allocates nothing) and stop counting in its `heldBytes`
// at once, so the bound sees only what may still be sent.  Their blocks
// are released later, by the server: giving back the 64 MiB of replies
// that a connection may hold costs the kernel milliseconds, and forty
// connections given up together would stall every other client for the
// sum (hundreds of milliseconds to seconds, as measured) if each released
// its own at once.
//
// The server queues the connections whose dropped sends wait, oldest
// first, and while any is queued a timer on its `dropTimer` expires once
// per loop pass (its deadline long past).  Each expiry releases about
// kDroppedBytesPerPass of what the dropped sends held (connection.h), or
// the one send that exceeds it, taking one send of each queued connection
// in turn (the one at the head gives one send and goes to the tail) and
// going on where the last pass stopped: replies go in about the order
// they were made, whatever their connection, so slabs that empty together
// go back to the kernel together (gpa.h).  A connection whose dropped
// sends are all released leaves the queue; if its close has completed
// meanwhile, the connection is released then (its close callback left
// that to this release).
//
//   server.dropping: head -> conn -> conn -> ... -> conn <- tail
//           (linked through Connection::nextDropping; a connection is
//           queued exactly while its `dropped` queue is not empty)
//
// When a release is already under way for a connection and a send fails
// again on the same broken socket, the sends that waited since are the
// replies of a pass or two, and are released at once.  A loop that ends
// with connections listed drops its timer; the server's release of the
// connections the loop dropped then releases their dropped sends too.
#pragma once

#include "event_loop/watcher/tcp.h"

namespace morvane {

struct Connection;

// Drops every waiting send of `conn` unsent, once its send in flight has
// failed or has ended after the connection was given up: lists `conn`
// with the server, arming the server's timer on `loop` when it was idle.
// The blocks stay owned by the connection until released.
void dropWaitingSends(Connection* conn, Loop* loop);

}  // namespace morvane
