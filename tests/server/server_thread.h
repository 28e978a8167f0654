// Test support: a server run on a thread of the test process.
//
// `ServerThread` makes a `Server` over the test's allocator on a loopback
// port of its own, runs it on a thread and returns once it listens.  The
// run goes on until the test ends it: by making the ring fail
// (`endByFailingRing`) or by whatever stops its accepting, then `join`.
// The server's state is released by the test (`server->deinit()`, to
// check the allocator afterwards) or at the end of the record's scope,
// after the thread has been joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "src/server/server.h"
#include "tests/server/ring_failure.h"
#include "tests/support/server_process.h"

namespace morvane::test_support {

struct ServerThread {
  uint16_t port = pickFreePort();
  std::optional<Server> server;
  Outcome<void> ran;
  std::thread loop;

  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() { join(); }

  // Starts the run; false (and nothing runs) when the server cannot be made.
  bool start(Allocator allocator) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    auto made = Server::init(allocator, Address::initIp4(loopback, port));
    if (!made) return false;
    server.emplace(std::move(*made));
    loop = std::thread([this] { ran = server->run(); });
    while (!isListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  void join() {
    if (loop.joinable()) loop.join();
  }

  // Ends a run that would go on for ever: the ring is made to fail, and a
  // new client wakes the loop, whose next entry into the kernel fails.
  // False when the ring cannot be found or blinded.
  bool endByFailingRing() {
    int ring = ringDescriptor();
    if (ring < 0 || !blindDescriptor(ring)) return false;
    Client waker(port);
    join();
    return true;
  }
};

}  // namespace morvane::test_support
