#include "src/server/dropped_sends.h"

#include "base/owned.h"
#include "src/server/connection.h"
#include "src/server/server.h"

namespace morvane {

namespace {

// Releases the oldest dropped send of `conn`, with its block; gives what
// it held.
size_t releaseOneDropped(Connection* conn) {
  OwnedString block = conn->dropped.pop();
  return PendingSend::heldFor(block.get().size());
}

// Takes `conn`, whose dropped sends are all released, out of the server's
// list (`before` is the one ahead of it, or null); a connection whose
// close has completed goes now: that was its last operation.
void unlistDropping(Server* server, Connection* before, Connection* conn) {
  (before == nullptr ? server->firstDropping : before->nextDropping) = conn->nextDropping;
  if (server->lastDropping == conn) server->lastDropping = before;
  conn->nextDropping = nullptr;
  if (conn->closeState == CloseState::closed) releaseConnection(conn);
}

// Makes `conn` (listed, not the first) the first of the server's list, the
// ones ahead of it going behind the last, in their order.
void rotateDroppingTo(Server* server, Connection* before, Connection* conn) {
  server->lastDropping->nextDropping = server->firstDropping;
  server->firstDropping = conn;
  before->nextDropping = nullptr;
  server->lastDropping = before;
}

// Timer callback of the server's `dropTimer`, once per loop pass while
// connections wait for the release of their dropped sends: releases
// kDroppedBytesPerPass of them (or the one send that exceeds it), one
// send of each connection in turn, the next pass going on where this one
// stopped.  Taken in turns, replies go in about the order they were made
// whatever their connection; replies made together share slabs, and
// slabs that empty together are given back together (gpa.h).  Re-armed
// (its deadline has passed, so it expires again at once) while any
// connection is listed.
CallbackAction dropTimerCallback(void* userdata, Loop*, Completion*, Result) {
  auto* server = static_cast<Server*>(userdata);
  size_t released = 0;
  Connection* before = nullptr;
  Connection* conn = server->firstDropping;
  while (conn != nullptr && released < kDroppedBytesPerPass) {
    released += releaseOneDropped(conn);
    Connection* next = conn->nextDropping;
    if (conn->dropped.empty()) {
      unlistDropping(server, before, conn);
    } else {
      before = conn;
    }
    conn = next != nullptr ? next : server->firstDropping;
    if (next == nullptr) before = nullptr;
  }
  if (conn != nullptr && before != nullptr) rotateDroppingTo(server, before, conn);
  return server->firstDropping != nullptr ? CallbackAction::rearm : CallbackAction::disarm;
}

// Lists `conn`, whose dropped sends have just arrived, last among those
// whose dropped sends wait, and arms the server's timer if it was idle.
void listDropping(Connection* conn, Loop* loop) {
  Server* server = conn->server;
  if (server->lastDropping != nullptr) {
    server->lastDropping->nextDropping = conn;
    server->lastDropping = conn;
    return;
  }
  server->firstDropping = server->lastDropping = conn;
  Completion& c = server->dropTimer;
  c.op.type = OperationType::timer;
  // An absolute deadline long past: the timer expires as soon as the
  // kernel sees it, and its callback runs in the next pass.
  c.op.timer = Operation::Timer{.next = {.tv_sec = 0, .tv_nsec = 0}, .reset = std::nullopt};
  armCompletion(loop, &c, server, dropTimerCallback);
}

}  // namespace

void dropWaitingSends(Connection* conn, Loop* loop) {
  if (!conn->sends.empty() && conn->dropped.empty()) {
    conn->dropped.swap(conn->sends);
    listDropping(conn, loop);
  } else {
    conn->sends.deinit();
  }
  conn->heldBytes = conn->inFlight.held();
}

}  // namespace morvane
