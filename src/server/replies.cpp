#include "src/server/replies.h"

#include <cstdint>
#include <cstring>

#include "base/log.h"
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
void kick(Connection* conn, TCPStream tcp, Loop* loop) {
  if (!conn->sendInFlight && !conn->sends.empty()) startSend(conn, tcp, loop, conn->sends.pop());
}

// Queues one block as one send; the queue owns it once this succeeds.
Outcome<void> queueBlock(Connection* conn, TCPStream tcp, Loop* loop, OwnedBytes block) {
  MV_TRY(conn->sends.reserve(1));
  conn->sends.push(PendingSend{view(block), block});
  kick(conn, tcp, loop);
  return {};
}

// Copies the lines into one block and queues line, "\n" for each.
Outcome<void> queueInlineLines(Connection* conn, TCPStream tcp, Loop* loop,
                               std::span<const Bytes> lines) {
  if (lines.empty()) return {};
  size_t total = 0;
  for (Bytes line : lines) total += line.size();
  auto block = conn->allocator.alloc<char>(total);
  if (!block) return propagate(block.error());
  if (auto room = conn->sends.reserve(2 * lines.size()); !room) {
    conn->allocator.free(*block);
    return propagate(room.error());
  }
  size_t offset = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    Bytes line = lines[i];
    if (!line.empty()) std::memcpy(block->data() + offset, line.data(), line.size());
    conn->sends.push(PendingSend{Bytes(block->data() + offset, line.size()), {}});
    bool last = i + 1 == lines.size();
    conn->sends.push(PendingSend{"\n", last ? *block : OwnedBytes()});
    offset += line.size();
  }
  kick(conn, tcp, loop);
  return {};
}

}  // namespace

Outcome<void> respond(std::span<const Bytes> message, RequestType requestType, TCPStream tcp,
                      Loop* loop, Connection* conn) {
  if (requestType == RequestType::inline_) return queueInlineLines(conn, tcp, loop, message);
  OwnedBytes encoded = MV_TRY(encodeCommandResp(conn->allocator, message));
  if (auto queued = queueBlock(conn, tcp, loop, encoded); !queued) {
    conn->allocator.free(encoded);
    return propagate(queued.error());
  }
  return {};
}

void sendError(Bytes message, RequestType requestType, TCPStream tcp, Loop* loop,
               Connection* conn) {
  auto bytes = requestType == RequestType::resp ? encodeErrorResp(conn->allocator, message)
                                                : conn->allocator.allocPrint("ERR {s}\n", message);
  if (!bytes) return;
  if (!queueBlock(conn, tcp, loop, *bytes)) conn->allocator.free(*bytes);
}

Outcome<void> sendEncoded(OwnedBytes bytes, TCPStream tcp, Loop* loop, Connection* conn) {
  return queueBlock(conn, tcp, loop, bytes);
}

void closeConnection(TCPStream tcp, Loop* loop, Connection* conn) {
  if (conn->closeRequested) return;
  conn->closeRequested = true;
  if (!conn->sendInFlight && conn->sends.empty()) startClose(conn, tcp, loop);
}

// Send callback.  The completed send's bytes were held by the send path;
// they are released here once the send that ends their reply is done.
// The next send starts on this same completion (it is dead by now), so the
// callback always answers disarm.
CallbackAction writeCallback(Connection* conn, Loop* loop, Completion*, TCPStream tcp, WriteBuffer,
                             Outcome<size_t> result) {
  PendingSend done = conn->inFlight;
  conn->sendInFlight = false;
  if (!result) {
    logError("an error occurred when writing the response: {any}\n", result.error());
  } else if (*result > 0 && *result < done.bytes.size()) {
    // A short send: the rest of this reply goes out before anything else.
    done.bytes.remove_prefix(*result);
    startSend(conn, tcp, loop, done);
    return CallbackAction::disarm;
  }
  conn->allocator.free(done.release);
  kick(conn, tcp, loop);
  // The close waits for the last send; no send can follow it, since it is
  // requested only once the receive has ended for good.
  if (!conn->sendInFlight && conn->closeRequested) startClose(conn, tcp, loop);
  releaseIfDone(conn);
  return CallbackAction::disarm;
}

CallbackAction closeCallback(Connection* conn, Loop*, Completion*, TCPStream,
                             Outcome<void> result) {
  if (!result) logError("error during connection close: {any}", result.error());
  conn->closeCompleted = true;
  releaseIfDone(conn);
  return CallbackAction::disarm;
}

}  // namespace morvane
