#include "src/server/replies.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "base/invariant.h"
#include "base/log.h"
#include "base/owned.h"
#include "src/resp/encode.h"
#include "src/server/connection.h"

namespace morvane {

namespace {

// One kernel send carries at most this many bytes (its length field is
// 32 bits); longer pieces go out as several sends, in order.
constexpr size_t kMaxSendLength = UINT32_MAX;

void startSend(Connection* conn, TCPStream tcp, Loop* loop, const PendingSend& send) {
  conn->inFlight = send;
  conn->sendInFlight = true;
  Bytes bytes = send.bytes.substr(0, kMaxSendLength);
  tcp.write<Connection, writeCallback>(loop, &conn->writeCompletion, WriteBuffer::slice(bytes),
                                       conn);
}

void startClose(Connection* conn, TCPStream tcp, Loop* loop) {
  tcp.close<Connection, closeCallback>(loop, &conn->closeCompletion, conn);
}

// Starts the oldest waiting send when nothing is in flight.
void startNextSendIfIdle(Connection* conn, TCPStream tcp, Loop* loop) {
  if (!conn->sendInFlight && !conn->sends.empty()) startSend(conn, tcp, loop, conn->sends.pop());
}

// What one send holds from its queuing until it has completed.
size_t heldBy(const PendingSend& send) { return sizeof(PendingSend) + send.release.size(); }

// Appends a send whose room was reserved, and counts what it holds.
void enqueue(Connection* conn, const PendingSend& send) {
  conn->sends.push(send);
  conn->heldBytes += heldBy(send);
}

// Releases every waiting send unsent, with the blocks they own.
void releaseWaitingSends(Connection* conn) {
  conn->sends.deinit();
  conn->heldBytes = conn->sendInFlight ? heldBy(conn->inFlight) : 0;
}

// Gives up on a client that leaves its replies unread: no reply is queued
// any more and its socket is closed.  What waits is released by the write
// callback of the send in flight; when none is in flight, none waits.
void giveUp(Connection* conn, TCPStream tcp, Loop* loop) {
  logError("connection's waiting replies exceed {d} bytes ({d} held); closing it",
           kMaxWaitingReplyBytes, conn->heldBytes);
  conn->closeState = CloseState::givenUp;
  if (conn->sendInFlight) {
    // That send waits on a client that does not read; shutting the socket
    // down makes it complete now, so that the close can follow.
    (void)::shutdown(tcp.fd, SHUT_RDWR);
  } else {
    startClose(conn, tcp, loop);
  }
}

// Whether a new reply may be queued.  The bound is checked against what
// is held before the reply, so one reply is always queued whole (however
// large) or not at all, and a client that reads each reply before its
// next request never meets the bound.
bool admitReply(Connection* conn, TCPStream tcp, Loop* loop) {
  if (conn->givenUp()) return false;
  if (conn->heldBytes <= kMaxWaitingReplyBytes) return true;
  giveUp(conn, tcp, loop);
  return false;
}

// Queues one block as one send; the queue owns it once this succeeds,
// and it is released here when it cannot be queued.
Outcome<void> queueBlock(Connection* conn, TCPStream tcp, Loop* loop, OwnedString block) {
  MV_TRY(conn->sends.reserve(1));
  OwnedBytes queued = block.release();
  enqueue(conn, PendingSend{view(queued), queued});
  startNextSendIfIdle(conn, tcp, loop);
  return {};
}

// Copies the lines into one block and queues line, "\n" for each.
Outcome<void> queueInlineLines(Connection* conn, TCPStream tcp, Loop* loop,
                               std::span<const Bytes> lines) {
  if (lines.empty()) return {};
  size_t total = 0;
  for (Bytes line : lines) total += line.size();
  auto made = conn->allocator.alloc<char>(total);
  if (!made) return propagate(made.error());
  OwnedString owned(conn->allocator, *made);
  MV_TRY(conn->sends.reserve(2 * lines.size()));
  // From here on the block belongs to the send that ends the reply.
  OwnedBytes block = owned.release();
  size_t offset = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    Bytes line = lines[i];
    if (!line.empty()) std::memcpy(block.data() + offset, line.data(), line.size());
    enqueue(conn, PendingSend{Bytes(block.data() + offset, line.size()), {}});
    bool last = i + 1 == lines.size();
    enqueue(conn, PendingSend{"\n", last ? block : OwnedBytes()});
    offset += line.size();
  }
  startNextSendIfIdle(conn, tcp, loop);
  return {};
}

}  // namespace

Outcome<void> respond(std::span<const Bytes> message, RequestType requestType, TCPStream tcp,
                      Loop* loop, Connection* conn) {
  if (!admitReply(conn, tcp, loop)) return {};
  if (requestType == RequestType::inline_) return queueInlineLines(conn, tcp, loop, message);
  OwnedBytes encoded = MV_TRY(encodeCommandResp(conn->allocator, message));
  return queueBlock(conn, tcp, loop, OwnedString(conn->allocator, encoded));
}

void sendError(Bytes message, RequestType requestType, TCPStream tcp, Loop* loop,
               Connection* conn) {
  if (!admitReply(conn, tcp, loop)) return;
  auto bytes = requestType == RequestType::resp ? encodeErrorResp(conn->allocator, message)
                                                : conn->allocator.allocPrint("ERR {s}\n", message);
  if (!bytes) return;
  (void)queueBlock(conn, tcp, loop, OwnedString(conn->allocator, *bytes));
}

Outcome<void> sendEncoded(OwnedString bytes, TCPStream tcp, Loop* loop, Connection* conn) {
  if (!admitReply(conn, tcp, loop)) return {};  // released unsent
  return queueBlock(conn, tcp, loop, std::move(bytes));
}

void closeConnection(TCPStream tcp, Loop* loop, Connection* conn) {
  if (conn->closeRequested()) return;
  conn->closeState = CloseState::requested;
  if (!conn->sendInFlight && conn->sends.empty()) startClose(conn, tcp, loop);
}

// Send callback.  The completed send's bytes were held by the send path;
// they are released here once the send that ends their reply is done.
// A failed send leaves a socket that no send can use any more: the sends
// waiting behind it would fail the same way, one line each, so they are
// released unsent and the close (once requested) follows at once.  The
// next send starts on this same completion (it is dead by now), so the
// callback always answers disarm.
CallbackAction writeCallback(Connection* conn, Loop* loop, Completion*, TCPStream tcp, WriteBuffer,
                             Outcome<size_t> result) {
  PendingSend done = conn->inFlight;
  conn->sendInFlight = false;
  bool failed = !result;
  // A connection given up for its unread replies fails its last send
  // itself; its one line was written then.
  if (failed && !conn->givenUp()) {
    logError("an error occurred when writing the response: {any}\n", result.error());
  }
  if (!failed && !conn->givenUp() && *result > 0 && *result < done.bytes.size()) {
    // A short send: the rest of this reply goes out before anything else.
    done.bytes.remove_prefix(*result);
    startSend(conn, tcp, loop, done);
    return CallbackAction::disarm;
  }
  conn->heldBytes -= heldBy(done);
  conn->allocator.free(done.release);
  if (failed || conn->givenUp()) releaseWaitingSends(conn);
  startNextSendIfIdle(conn, tcp, loop);
  // The close waits for the last send; no send can follow it, since it is
  // requested only once the receive has ended for good or the connection
  // has been given up.  So a send is never the connection's last
  // operation: the close is, and its callback releases the connection.
  if (!conn->sendInFlight && conn->closeRequested()) startClose(conn, tcp, loop);
  return CallbackAction::disarm;
}

CallbackAction closeCallback(Connection* conn, Loop*, Completion*, TCPStream,
                             Outcome<void> result) {
  if (!result) logError("error during connection close: {any}", result.error());
  invariant(!conn->sendInFlight && conn->sends.empty(),
            "a connection's close completed before its last send");
  releaseConnection(conn);
  return CallbackAction::disarm;
}

}  // namespace morvane
