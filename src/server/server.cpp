#include "src/server/server.h"

#include <utility>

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
  return Server(allocator, address, *map);
}

Server::Server(Server&& other) noexcept
    : allocator(other.allocator),
      address(other.address),
      tries(std::exchange(other.tries, nullptr)),
      liveConnections(std::exchange(other.liveConnections, nullptr)),
      listener(std::exchange(other.listener, nullptr)),
      dropping(std::exchange(other.dropping, {})),
      memoryRelease(other.memoryRelease) {}

namespace {

// Sets up the listener, arms one accept and runs the loop until nothing
// is pending.  The listener is declared before the loop so that, when
// this frame ends on any path, the ring goes down first (dropping
// whatever it still holds, none of it called back) while the completions
// it pointed into still exist.  The listening socket is never closed.
Outcome<void> listenAndRun(Server& server) {
  Listener listener(&server);
  Loop loop = MV_TRY(Loop::init(Options{.entries = kRingEntries, .thread_pool = nullptr}));
  MV_TRY(listener.open(&loop, server.address, kListenBacklog));
  server.listener = &listener;
  listener.arm();
  auto ran = loop.run(RunMode::until_done);
  server.listener = nullptr;
  server.releaseTimerArmed = false;  // went down with the ring, if it was armed
  MV_TRY(ran);
  if (listener.stoppedForMemory) return raise(Error::OutOfMemory);
  return {};
}

}  // namespace

Outcome<void> Server::run() {
  auto ran = listenAndRun(*this);
  if (!ran) {
    // After a failed loop run the ring has gone down with every operation
    // it held: no callback will end those connections any more, so they
    // are released here, now that no receive can write into their buffers.
    // After any other failure none is linked.
    releaseDroppedConnections();
    return propagate(ran.error());
  }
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
  // Those waiting for the release of their dropped sends are live too.
  dropping = {};
  while (liveConnections != nullptr) releaseConnection(liveConnections);
}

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
  // Replies are mostly small sends, one after another: without no-delay,
  // a reply sent while the one before is not yet acknowledged waits for
  // the client's delayed acknowledgement.  The bytes and their order are
  // unchanged.
  client.setNoDelay();
  client.read<Connection, readCallback>(
      loop, &conn->readCompletion,
      ReadBuffer::slice(std::span<char>(conn->buffer, kReceiveBufferSize)), conn);
  return CallbackAction::rearm;
}

}  // namespace morvane
