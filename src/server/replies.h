// Replies, sends and close: the output side of a client connection.
//
// A connection has at most one send in flight, always on its
// `writeCompletion`; later sends wait in its `SendQueue` and start from
// the write callback, oldest first, so the bytes of an earlier reply
// always precede those of a later one.  A send that the
// kernel completes short is continued with its remaining bytes on the same
// completion before the next waiting send, so every reply reaches the
// client whole.
//
// Every reply is one block, or one chain of blocks, that the send path
// owns (reply.h), sent as one send: a RESP reply, an error reply and an
// encoded reply as they are encoded, an inline reply as a copy of its
// lines, each followed by "\n", and a `tprefix` reply as the chain in
// which it was written while its words were found (reply_chain.h), whose
// send gathers its blocks.  The wire cannot tell one send from several,
// and one send per reply is one ring operation and one record per reply
// rather than two per line.  Only a reply longer than one send can carry
// (4 GiB less one byte for one block, kMaxSendParts blocks for a chain,
// connection.h) goes out as several sends, one after the other, before
// the next reply.  A reply is released when its last send has completed,
// whether it succeeded or not (the blocks of a chain as they go out), or,
// for a send dropped unsent (below), when the server releases it.
//
// A failed send drops the sends waiting behind it unsent: the socket
// would fail them the same way.  A client that leaves its replies unread
// is given up once the bytes its sends hold pass kMaxWaitingReplyBytes
// (connection.h): the next reply is dropped, one error line names the
// bound and the bytes held, the socket is shut down so that the send in
// flight ends at once (however long the client would leave it waiting),
// what waits is dropped unsent, the receive is not armed again (so no
// later request of the client is run) and the socket is closed.  That
// check is made before a reply is queued, never within one, so no reply
// is ever queued in part.  Dropped sends stop counting against the bound
// at once; the server releases their blocks over the next loop passes
// (dropped_sends.h), so that giving up many connections together does
// not stall the others.
//
// Close: requested once the client's receive has ended, or when the
// connection is given up; started when no send is in flight or waiting.
// It is the socket's last operation: its callback releases the
// connection, or, while dropped sends remain, the server's release of the
// last of them does (dropped_sends.h).
#pragma once

#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/owned.h"
#include "event_loop/watcher/tcp.h"
#include "src/server/reply_chain.h"
#include "src/server/request.h"

namespace morvane {

struct Connection;

// Sends the lines as one reply in the request's form.  The caller may
// release the lines as soon as this returns.  OutOfMemory when the reply
// cannot be prepared; then no byte of it is queued.  On a connection given
// up for its unread replies the reply is dropped without an error.
Outcome<void> respond(std::span<const Bytes> message, RequestType requestType, TCPStream tcp,
                      Loop* loop, Connection* conn);

// Sends one error reply ("-ERR msg\r\n" or "ERR msg\n").  When it cannot be
// prepared nothing is sent and nothing is logged.
void sendError(Bytes message, RequestType requestType, TCPStream tcp, Loop* loop,
               Connection* conn);

// Sends bytes that are already a complete reply, unchanged, as one send.
// The send path takes `bytes` over whatever happens (they were allocated
// with the connection's allocator): on OutOfMemory nothing is queued and
// they are released, and on a connection given up for its unread replies
// they are released unsent.
Outcome<void> sendEncoded(OwnedString bytes, TCPStream tcp, Loop* loop, Connection* conn);

// Sends a reply already written in its request's form in a chain of
// blocks (made with the connection's allocator) as one reply; an empty
// chain sends nothing.  The send path takes the chain over whatever
// happens: on OutOfMemory nothing is queued and it is released.  On a
// connection given up for its unread replies it is released unsent.
Outcome<void> sendChain(ReplyChain reply, TCPStream tcp, Loop* loop, Connection* conn);

// Requests the close of the client's socket, after every send produced
// before it.
void closeConnection(TCPStream tcp, Loop* loop, Connection* conn);

CallbackAction writeCallback(Connection* conn, Loop* loop, Completion* completion, TCPStream tcp,
                             WriteBuffer buffer, Outcome<size_t> result);

// The send callback of a reply written in a chain (one send gathers its
// blocks); `writeCallback` hands its results here too.
CallbackAction writeMessageCallback(Connection* conn, Loop* loop, Completion* completion,
                                   TCPStream tcp, Outcome<size_t> result);

CallbackAction closeCallback(Connection* conn, Loop* loop, Completion* completion, TCPStream tcp,
                             Outcome<void> result);

}  // namespace morvane
