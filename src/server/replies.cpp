#include "src/server/replies.h"

#include <cstdint>

#include "base/copy_bytes.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/owned.h"
#include "src/resp/encode.h"
#include "src/server/connection.h"
#include "src/server/dropped_sends.h"
#include "src/server/reply.h"

namespace morvane {

namespace {

// One kernel send carries at most this many bytes (its length field is
// 32 bits); a longer reply goes out as several sends, in order.
constexpr size_t kMaxSendLength = UINT32_MAX;

// Sends what is left of the reply in flight: of one block, one send of
// its bytes; of a chain, one send that gathers its blocks (as many as
// `sendParts` holds).
void startSend(Connection* conn, TCPStream tcp, Loop* loop) {
  if (conn->inFlight.isChain()) {
    const size_t parts = gatherBlocks(conn->inFlight.unsentChain(), conn->sendParts);
    conn->sendMessage = ::msghdr{};
    conn->sendMessage.msg_iov = conn->sendParts;
    conn->sendMessage.msg_iovlen = parts;
    tcp.writeMessage<Connection, writeMessageCallback>(loop, &conn->writeCompletion,
                                                       &conn->sendMessage, conn);
    return;
  }
  Bytes bytes = conn->inFlight.unsent().substr(0, kMaxSendLength);
  tcp.write<Connection, writeCallback>(loop, &conn->writeCompletion, WriteBuffer::slice(bytes),
                                       conn);
}

void startClose(Connection* conn, TCPStream tcp, Loop* loop) {
  tcp.close<Connection, closeCallback>(loop, &conn->closeCompletion, conn);
}

// Starts the oldest waiting send when nothing is in flight.
void startNextSendIfIdle(Connection* conn, TCPStream tcp, Loop* loop) {
  if (conn->sendInFlight() || conn->sends.empty()) return;
  conn->inFlight = PendingSend(conn->sends.pop());
  startSend(conn, tcp, loop);
}

// Gives up on a client that leaves its replies unread: no reply is queued
// any more and its socket is closed.  What waits is dropped by the write
// callback of the send in flight; when none is in flight, none waits.
void giveUp(Connection* conn, TCPStream tcp, Loop* loop) {
  logError("connection's waiting replies exceed {d} bytes ({d} held); closing it",
           kMaxWaitingReplyBytes, conn->heldBytes);
  conn->closeState = CloseState::givenUp;
  if (conn->sendInFlight()) {
    // That send waits on a client that does not read; shutting the socket
    // down makes it complete now, so that the close can follow.
    tcp.shutdownNow();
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

// Queues one whole reply as one send; the send path owns it whatever
// happens (released here when it cannot be queued).  A reply to an idle
// connection goes straight out, without touching the queue.
Outcome<void> queueReply(Connection* conn, TCPStream tcp, Loop* loop, Reply reply) {
  invariant(!reply.empty(), "an empty reply queued");
  size_t held = PendingSend::heldFor(reply.length());
  if (conn->sendInFlight()) {
    MV_TRY(conn->sends.push(std::move(reply)));
  } else {
    conn->inFlight = PendingSend(std::move(reply));
    startSend(conn, tcp, loop);
  }
  conn->heldBytes += held;
  return {};
}

Outcome<void> queueBlock(Connection* conn, TCPStream tcp, Loop* loop, OwnedString block) {
  return queueReply(conn, tcp, loop, Reply(std::move(block)));
}

// The inline form of a reply: every line, unchanged, followed by "\n",
// in one new block.  The lines lie in memory already, so their total
// length (plus one byte each) cannot overflow.
Outcome<OwnedString> encodeInlineLines(Allocator allocator, std::span<const Bytes> lines) {
  size_t total = lines.size();
  for (Bytes line : lines) total += line.size();
  OwnedBytes block = MV_TRY(allocator.alloc<char>(total));
  char* at = block.data();
  for (Bytes line : lines) {
    copyBytes(at, line.data(), line.size());
    at += line.size();
    *at++ = '\n';
  }
  return OwnedString(allocator, block);
}

}  // namespace

Outcome<void> respond(std::span<const Bytes> message, RequestType requestType, TCPStream tcp,
                      Loop* loop, Connection* conn) {
  if (!admitReply(conn, tcp, loop)) return {};
  if (requestType == RequestType::inline_) {
    if (message.empty()) return {};  // no line, no byte
    OwnedString block = MV_TRY(encodeInlineLines(conn->allocator, message));
    return queueBlock(conn, tcp, loop, std::move(block));
  }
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

Outcome<void> sendChain(ReplyChain reply, TCPStream tcp, Loop* loop, Connection* conn) {
  if (!admitReply(conn, tcp, loop)) return {};  // released unsent
  if (reply.empty()) return {};                 // no byte, no send
  return queueReply(conn, tcp, loop, Reply(std::move(reply)));
}

void closeConnection(TCPStream tcp, Loop* loop, Connection* conn) {
  if (conn->closeRequested()) return;
  conn->closeState = CloseState::requested;
  if (!conn->sendInFlight()) startClose(conn, tcp, loop);
}

// Send callback.  The completed send's block was held by the send path;
// it is released here once the whole reply has gone out, or the send has
// failed, or (even after a short send) the connection has been given
// up.  A failed send leaves a socket that no send can use any more: the
// sends waiting behind it would fail the same way, one line each, so they
// are dropped unsent (their blocks released over the next passes) and the
// close (once requested) follows at once.  The next send starts on this
// same completion (it is dead by now), so the callback always answers
// disarm.
CallbackAction writeCallback(Connection* conn, Loop* loop, Completion* completion, TCPStream tcp,
                             WriteBuffer, Outcome<size_t> result) {
  return writeMessageCallback(conn, loop, completion, tcp, result);
}

// The send callback proper, for a reply of one block and for a chain
// alike (writeCallback above passes its result on here).
CallbackAction writeMessageCallback(Connection* conn, Loop* loop, Completion*, TCPStream tcp,
                                   Outcome<size_t> result) {
  bool failed = !result;
  // A connection given up for its unread replies fails its last send
  // itself; its one line was written then.
  if (failed && !conn->givenUp()) {
    logError("an error occurred when writing the response: {any}\n", result.error());
  }
  if (!failed && !conn->givenUp() && *result > 0 && *result < conn->inFlight.unsentLength()) {
    // A short send: the rest of this reply goes out before anything else.
    conn->inFlight.advance(*result);
    startSend(conn, tcp, loop);
    return CallbackAction::disarm;
  }
  conn->heldBytes -= conn->inFlight.held();
  conn->inFlight = PendingSend();  // releases the reply's block
  if (failed || conn->givenUp()) dropWaitingSends(conn, loop);
  startNextSendIfIdle(conn, tcp, loop);
  // The close waits for the last send; no send can follow it, since it is
  // requested only once the receive has ended for good or the connection
  // has been given up.  So a send is never the connection's last
  // operation: the close is, and its callback releases the connection
  // (or the server's release of its last dropped send after it does).
  if (!conn->sendInFlight() && conn->closeRequested()) startClose(conn, tcp, loop);
  return CallbackAction::disarm;
}

// Close callback.  The connection goes with its socket, unless dropped
// sends remain to be released: then the server's release of the last of
// them releases the connection.
CallbackAction closeCallback(Connection* conn, Loop*, Completion*, TCPStream,
                             Outcome<void> result) {
  if (!result) logError("error during connection close: {any}", result.error());
  invariant(!conn->sendInFlight() && conn->sends.empty(),
            "a connection's close completed before its last send");
  if (conn->dropped.empty()) {
    releaseConnection(conn);
  } else {
    conn->closeState = CloseState::closed;
  }
  return CallbackAction::disarm;
}

}  // namespace morvane
