#include "src/server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/intrusive_list.h"
#include "base/log.h"
#include "src/server/connection.h"
#include "src/server/intake.h"
#include "src/server/listener.h"
#include "src/trie/trie.h"

namespace morvane {

Outcome<Server> Server::init(Allocator allocator, Address address) {
  auto map = allocator.create<TrieMap>(allocator);
  if (!map) return propagate(map.error());
  Server server;
  server.allocator = allocator;
  server.address = address;
  server.tries = *map;
  return server;
}

Outcome<void> Server::run() {
  auto loop = Loop::init(Options{.entries = kRingEntries, .thread_pool = nullptr});
  if (!loop) return propagate(loop.error());
  auto listener = TCPStream::init(address);
  if (!listener) {
    loop->deinit();
    return propagate(listener.error());
  }
  // The listening socket stays open until the process ends, on every path.
  if (auto bound = listener->bind(address); !bound) {
    loop->deinit();
    return propagate(bound.error());
  }
  if (auto listening = listener->listen(kListenBacklog); !listening) {
    loop->deinit();
    return propagate(listening.error());
  }
  Listener accepting;
  accepting.socket = *listener;
  accepting.server = this;
  accepting.loop = &*loop;
  this->listener = &accepting;
  accepting.arm();
  auto ran = loop->run(RunMode::until_done);
  this->listener = nullptr;
  loop->deinit();
  if (!ran) {
    // The ring is gone with every operation it held: no callback will end
    // those connections any more, so they are released here.
    releaseDroppedConnections();
    return propagate(ran.error());
  }
  if (accepting.stoppedForMemory) return raise(Error::OutOfMemory);
  return {};
}

void Server::deinit() {
  if (tries == nullptr) return;
  allocator.destroy(tries);  // the map releases its tries and names first
  tries = nullptr;
}

void Server::link(Connection* conn) { linkFront(liveConnections, conn); }
void Server::unlink(Connection* conn) { unlinkFrom(liveConnections, conn); }

void Server::releaseDroppedConnections() {
  while (liveConnections != nullptr) releaseConnection(liveConnections);
}

namespace {

// Replies are small and often two sends per line: without this, Nagle's
// algorithm holds a reply's later sends until the client's delayed
// acknowledgement.  The bytes and their order are unchanged.
void disableNagle(TCPStream client) {
  int one = 1;
  (void)::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

CallbackAction acceptCallback(Server* server, Loop* loop, Completion*,
                              Outcome<TCPStream> result) {
  if (server == nullptr) {
    logError("No userdata in acceptCallback!");
    return CallbackAction::rearm;
  }
  if (!result) {
    logError("Accept client error: {any}.", result.error());
    // Armed again at once, a failure that persists (no descriptor left)
    // would repeat at full speed: the listener re-arms it later.
    server->listener->pauseAfterFailure();
    return CallbackAction::disarm;
  }
  logInfo("Accepted new client");
  auto created = server->allocator.create<Connection>(server->allocator, server);
  if (!created) {
    logError("error, out of memory");
    // The client is turned away (its socket closed) and no further one is
    // accepted; the run ends with OutOfMemory once the others have gone.
    server->listener->stopForMemory(*result);
    return CallbackAction::disarm;
  }
  Connection* conn = *created;
  server->link(conn);
  TCPStream client = *result;
  disableNagle(client);
  client.read<Connection, readCallback>(
      loop, &conn->readCompletion,
      ReadBuffer::slice(std::span<char>(conn->buffer, kReceiveBufferSize)), conn);
  return CallbackAction::rearm;
}

void releaseIfDone(Connection* conn) {
  if (!conn->lastOperationEnded()) return;
  Server* server = conn->server;
  releaseConnection(conn);
  // The released connection may have given back a descriptor.
  if (server->listener != nullptr) server->listener->connectionReleased();
}

void releaseConnection(Connection* conn) {
  Allocator allocator = conn->allocator;
  conn->server->unlink(conn);
  if (conn->sendInFlight) allocator.free(conn->inFlight.release);
  allocator.destroy(conn);
}

}  // namespace morvane
