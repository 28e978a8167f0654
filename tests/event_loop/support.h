// Helpers shared by the event loop tests: a loop fixture, loopback
// sockets whose reads give up, a deadline for receives that wait on a
// peer, and a recording raw callback.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

// Makes every blocking read (and accept) on `fd` give up after five
// seconds, so that a test whose peer never sends fails instead of
// hanging.  False when the option cannot be set.
inline bool giveUpReadsAfterSeconds(int fd) {
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

// A blocking client socket connected to 127.0.0.1:port, whose reads give
// up after five seconds.
inline int connectClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Address a = Address::initIp4(kLoopback, port);
  if (::connect(fd, a.any(), a.socklen()) != 0 || !giveUpReadsAfterSeconds(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends the stream from `fd` (SHUT_WR) once `limit` has passed, unless
// destroyed first.  A receive on the other end that waits on a peer, and
// that a fault in the loop would leave waiting for ever, then completes
// with the end of the stream: the test fails on what it sees, in
// seconds, instead of hanging.
class EndStreamAfter {
 public:
  EndStreamAfter(int fd, std::chrono::seconds limit)
      : waiter_([this, fd, limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) ::shutdown(fd, SHUT_WR);
        }) {}
  EndStreamAfter(const EndStreamAfter&) = delete;
  EndStreamAfter& operator=(const EndStreamAfter&) = delete;
  ~EndStreamAfter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    waiter_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread waiter_;  // last: it starts once the rest is made
};

inline __kernel_timespec monotonicIn(long nanoseconds) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long total = now.tv_nsec + nanoseconds;
  return __kernel_timespec{now.tv_sec + total / 1000000000LL, total % 1000000000LL};
}

}  // namespace morvane::test_support
