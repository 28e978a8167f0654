// Test support: a server run on a thread of the test process.
//
// `ServerThread` makes a `Server` over the test's allocator on a loopback
// port of its own, runs it on a thread and returns once it listens.  A
// run that lost its picked port to another process (its bind failed with
// AddressInUse) has ended at once, having allocated nothing: the same
// server runs again on another port, up to `kPortAttempts` ports in all
// (server_process.h).  Each such run leaves its listening socket open,
// as every run of the server does.  The run goes on until the test ends
// it: by making the ring fail (`endByFailingRing`) or by whatever stops
// its accepting, then `join`.  A record whose run still goes on when its
// scope ends makes the ring fail first, so that a test that stopped
// early (a failed assertion) fails instead of waiting for ever; a run
// that does not end in seconds after that aborts the test process.  The
// server's state is released by the test (`server->deinit()`, to check
// the allocator afterwards) or at the end of the record's scope, after
// the thread has been joined.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "src/server/server.h"
#include "tests/server/ring_failure.h"
#include "tests/support/server_process.h"

namespace morvane::test_support {

struct ServerThread {
  uint16_t port = 0;
  std::optional<Server> server;
  Outcome<void> ran;
  std::thread loop;
  std::atomic<bool> ended{false};  // the run has returned (`ran` is set)

  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() {
    if (loop.joinable() && !ended) endByFailingRing();
    join();
  }

  // Starts the run on a picked port and returns once it listens there;
  // false (and nothing runs) when the server cannot be made, or when its
  // run ends before it listens (a failure of the test, but for a lost
  // port, which is tried again elsewhere).
  bool start(Allocator allocator) {
    port = pickFreePort();
    auto made = Server::init(allocator, loopbackAddress());
    if (!made) return false;
    server.emplace(std::move(*made));
    for (int attempt = 1;; attempt++) {
      ended = false;
      // This process's own listeners on the port, the test's if any: the
      // run's is the one that was not there before it.
      const std::set<unsigned long> before = listeningSockets(::getpid(), port);
      loop = std::thread([this] {
        ran = server->run();
        ended = true;
      });
      if (waitListening(before)) return true;
      join();
      if (ran.has_value() || ran.error() != Error::AddressInUse || attempt == kPortAttempts) {
        ADD_FAILURE() << "the server's run ended before it listened on port " << port << " ("
                      << attempt << " ports tried)";
        return false;
      }
      port = pickFreePort();
      server->address = loopbackAddress();
    }
  }

  // Waits until the run has ended, for a few seconds; a run that goes on
  // after them would keep the test waiting for ever, so it is reported
  // and the test process aborted.
  void join() {
    if (!loop.joinable()) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended) {
      // On standard output, where the test's own report goes: a test may
      // have standard error captured.
      std::printf("the server's run on port %u did not end\n", port);
      std::fflush(stdout);
      std::abort();
    }
    loop.join();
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

 private:
  Address loopbackAddress() const {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    return Address::initIp4(loopback, port);
  }

  // Until a socket of this process that is not among `before` listens on
  // `port` (the run's own), or the run has ended.
  bool waitListening(const std::set<unsigned long>& before) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      for (unsigned long socket : listeningSockets(::getpid(), port)) {
        if (before.count(socket) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

}  // namespace morvane::test_support
