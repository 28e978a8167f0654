#include "src/server/dropped_sends.h"

#include "base/owned.h"
#include "src/server/connection.h"
#include "src/server/server.h"

namespace morvane {

namespace {

// Releases the oldest dropped send of `conn`, with its block; gives what
// it held.
size_t releaseOneDropped(Connection* conn) {
  Reply reply = conn->dropped.pop();
  return PendingSend::heldFor(reply.length());
}

// Timer callback of the server's `dropTimer`, once per loop pass while
// connections wait for the release of their dropped sends: releases
// kDroppedBytesPerPass of them (or the one send that exceeds it), one
// send of the connection at the head of the queue at a time, which then
// goes to the tail while it has more: the connections take turns, and
// the next pass goes on where this one stopped.  Taken in turns, replies
// go in about the order they were made whatever their connection;
// replies made together share slabs, and slabs that empty together are
// given back together (gpa.h).  A connection whose dropped sends are all
// released leaves the queue, and goes itself when its close has completed
// meanwhile (that was its last operation).  Re-armed (its deadline has
// passed, so it expires again at once) while any connection is queued.
CallbackAction dropTimerCallback(void* userdata, Loop*, Completion*, Result) {
  auto* server = static_cast<Server*>(userdata);
  size_t released = 0;
  while (released < kDroppedBytesPerPass && !server->dropping.empty()) {
    Connection* conn = server->dropping.pop();
    released += releaseOneDropped(conn);
    if (!conn->dropped.empty()) {
      server->dropping.push(conn);
    } else if (conn->closeState == CloseState::closed) {
      releaseConnection(conn);
    }
  }
  return server->dropping.empty() ? CallbackAction::disarm : CallbackAction::rearm;
}

// Queues `conn`, whose dropped sends have just arrived, last among those
// whose dropped sends wait, and arms the server's timer if it was idle.
void listDropping(Connection* conn, Loop* loop) {
  Server* server = conn->server;
  const bool idle = server->dropping.empty();
  server->dropping.push(conn);
  if (!idle) return;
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
