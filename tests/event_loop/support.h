// Helpers shared by the event loop tests: a loop fixture, loopback
// sockets and a recording raw callback.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "event_loop/backend/io_uring/loop.h"
#include "event_loop/watcher/tcp.h"
#include "tests/support/stderr_capture.h"

namespace morvane::test_support {

// What a raw callback saw; the callback answers `answer`.
struct Delivery {
  int calls = 0;
  Loop* loop = nullptr;
  Completion* completion = nullptr;
  Result result;
  CallbackAction answer = CallbackAction::disarm;
};

inline CallbackAction recordCallback(void* userdata, Loop* loop, Completion* completion,
                                     Result result) {
  auto* d = static_cast<Delivery*>(userdata);
  d->calls++;
  d->loop = loop;
  d->completion = completion;
  d->result = result;
  return d->answer;
}

// A completion carrying `op` whose callback records into `d`.
inline void arm(Completion& c, const Operation& op, Delivery& d) {
  c = Completion{};
  c.op = op;
  c.userdata = &d;
  c.callback = recordCallback;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { initLoop(64); }
  void TearDown() override {
    if (loop_.has_value() && loop_->ring().isOpen()) loop_->deinit();
  }
  void initLoop(uint32_t entries) {
    if (loop_.has_value() && loop_->ring().isOpen()) loop_->deinit();
    loop_.reset();
    auto loop = Loop::init(Options{.entries = entries});
    ASSERT_TRUE(loop.has_value()) << "Loop::init failed: " << errorName(loop.error());
    loop_.emplace(std::move(*loop));
  }
  Loop& loop() { return *loop_; }
  std::optional<Loop> loop_;
};

inline const uint8_t kLoopback[4] = {127, 0, 0, 1};

// The port the kernel gave a bound socket.
inline uint16_t boundPort(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  return ntohs(in.sin_port);
}

// A blocking client socket connected to 127.0.0.1:port.
inline int connectClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Address a = Address::initIp4(kLoopback, port);
  if (::connect(fd, a.any(), a.socklen()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline __kernel_timespec monotonicIn(long nanoseconds) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long total = now.tv_nsec + nanoseconds;
  return __kernel_timespec{now.tv_sec + total / 1000000000LL, total % 1000000000LL};
}

}  // namespace morvane::test_support
