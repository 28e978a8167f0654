/*
 * Runs a closed-loop load test. Each worker thread opens its share of connections, then keeps at
 * most one request in flight per connection and sends the next only when the previous reply is
 * complete, until the shared count of claimed requests reaches the total or the deadline passes.
 * Workers multiplex their connections with epoll and record latencies and errors in their own
 * LoadReport. A barrier separates connecting from the timed phase, so the clock leaves out
 * connection setup. The main thread prints progress until the workers signal that they are done,
 * then merges their reports and sorts the latencies.
 */
#include "bench/load/closed_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/load/client_socket.h"
#include "bench/load/reply_parser.h"

namespace morvane::load {

namespace {

// Bounds the connect, and every later blocking send and receive, on each socket.
constexpr std::chrono::milliseconds kConnectTimeout{5000};

// All workers share this state. `claimed` hands out request slots across threads, and `shown` caps
// the failure messages printed by all threads together. `start` and `deadline` are written once,
// by the barrier's completion, before any worker runs.
struct Shared {
  explicit Shared(const LoadOptions& o) : options(o) {}
  const LoadOptions& options;
  std::atomic<long long> claimed{0};
  std::atomic<int> shown{0};
  Clock::time_point start;
  Clock::time_point deadline;
  // Workers still running, so that the progress reporter knows when to stop.
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
};

// `waiting` is true from a successful send until the reply completes or the connection is dropped;
// `check` reads the expectation held in the shared options.
struct Connection {
  explicit Connection(const Expectation* expected) : check(expected) {}
  int fd = -1;
  ReplyParser parser;
  ReplyCheck check;
  Clock::time_point sentAt;
  bool waiting = false;  // a request is in flight
};

class Worker {
 public:
  Worker(Shared& shared, int connections);
  ~Worker();
  void connectAll();
  void run();
  LoadReport& report() { return report_; }
  Clock::time_point end() const { return end_; }
  // Replies read so far; any thread may ask while the worker runs.
  long long replied() const { return replied_.load(std::memory_order_relaxed); }

 private:
  void issue(Connection& c);
  void onReadable(Connection& c);
  void onReply(Connection& c);
  void drop(Connection& c, const std::string& why);
  void note(const std::string& message);

  Shared& shared_;
  std::vector<std::unique_ptr<Connection>> connections_;
  // One 64 KiB receive buffer serves every connection of the worker, because each recv is
  // processed in full before the next.
  std::vector<char> buffer_;
  int epoll_ = -1;
  // Counts the connections with a request in flight; run's loop ends when it reaches zero.
  int waiting_ = 0;
  LoadReport report_;
  std::atomic<long long> replied_{0};  // report_.requests, for other threads
  Clock::time_point end_;
};

Worker::Worker(Shared& shared, int connections) : shared_(shared), buffer_(1 << 16) {
  for (int i = 0; i < connections; ++i) {
    connections_.push_back(std::make_unique<Connection>(&shared.options.expected));
  }
}

Worker::~Worker() {
  for (auto& c : connections_) {
    // Dropped connections already hold -1, so no descriptor is closed twice.
    if (c->fd >= 0) close(c->fd);
  }
  if (epoll_ >= 0) close(epoll_);
}

void Worker::connectAll() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = *connections_[i];
    std::string why;
    c.fd = connectTcp(shared_.options.host, shared_.options.port, kConnectTimeout, why);
    // Not printed here: the caller says once whether any connection or
    // only some could not be opened.
    if (c.fd < 0) {
      ++report_.errors;
      if (report_.connectFailure.empty()) report_.connectFailure = why;
      continue;
    }
    ++report_.opened;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The connection's index is stored as the event data, so run can map events back to
    // connections_; the vector is never resized after construction.
    ev.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }
}

void Worker::run() {
  // Reserves the thread's share plus slack, capped at 2^20 entries: 1,000,000 requests over 4
  // threads reserve 250,016.
  long long share = shared_.options.requests / std::max(shared_.options.threads, 1) + 16;
  report_.latencyNs.reserve(static_cast<std::size_t>(std::min(share, 1LL << 20)));
  for (auto& c : connections_) issue(*c);
  epoll_event events[64];
  while (waiting_ > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(shared_.deadline - Clock::now());
    // Past the deadline, the run is marked capped, and the connections still waiting are counted
    // as unfinished.
    if (left.count() <= 0) {
      report_.capped = true;
      break;
    }
    // A failed wait returns -1, so no event is handled and the loop checks the deadline again.
    int n = epoll_wait(epoll_, events, 64, static_cast<int>(left.count()) + 1);
    for (int i = 0; i < n; ++i) onReadable(*connections_[events[i].data.u64]);
  }
  report_.unfinished = waiting_;
  end_ = Clock::now();
}

// Claims the next request of the run, if any is left, and sends it.
void Worker::issue(Connection& c) {
  if (c.fd < 0) return;
  // fetch_add claims a slot across all threads: with 100 requests, claims 0 to 99 send and every
  // later claim does nothing. The counter may pass the total, which is harmless because only the
  // comparison matters.
  if (shared_.claimed.fetch_add(1, std::memory_order_relaxed) >= shared_.options.requests) return;
  c.parser.reset();
  c.check.begin();
  // The timestamp is taken before the send, so latency includes the send call.
  c.sentAt = Clock::now();
  std::string why;
  if (!sendRequest(c.fd, shared_.options.request, why)) {
    drop(c, why);
    return;
  }
  c.waiting = true;
  ++waiting_;
}

void Worker::onReadable(Connection& c) {
  ssize_t got = recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
  // Nothing to read after all; epoll reports the descriptor again when data arrives.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    drop(c, got == 0 ? "server closed the connection" : std::string("recv: ") + std::strerror(errno));
    return;
  }
  if (!c.waiting) {
    drop(c, "bytes from the server while no request was in flight");
    return;
  }
  std::string_view bytes(buffer_.data(), static_cast<std::size_t>(got));
  std::size_t used = 0;
  ReplyParser::Status s = c.parser.feed(bytes, used);
  c.check.absorb(bytes.substr(0, used));
  if (s == ReplyParser::Status::malformed) {
    drop(c, "malformed reply: " + c.parser.problem() + ": \"" + c.check.shownReply() + "\"");
  } else if (s == ReplyParser::Status::complete && used < bytes.size()) {
    drop(c, "bytes after the reply, although no other request was in flight");
  } else if (s == ReplyParser::Status::complete) {
    onReply(c);
  }
}

void Worker::onReply(Connection& c) {
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.sentAt);
  report_.latencyNs.push_back(static_cast<std::uint64_t>(took.count()));
  ++report_.requests;
  // Mirrors the count for the progress thread, which reads it through replied().
  replied_.store(report_.requests, std::memory_order_relaxed);
  c.waiting = false;
  --waiting_;
  std::string why;
  // A rejected reply counts as an error, but its latency is already recorded and the connection
  // goes on to its next request.
  if (!c.check.accepts(c.parser, why)) {
    ++report_.errors;
    note("rejected reply \"" + c.check.shownReply() + "\": " + why);
  }
  issue(c);
}

// A connection that broke is closed and takes no further part in the run.
void Worker::drop(Connection& c, const std::string& why) {
  ++report_.errors;
  note(why);
  // waiting_ drops only if a request was in flight, so it stays equal to the number of waiting
  // connections.
  if (c.waiting) --waiting_;
  c.waiting = false;
  close(c.fd);
  c.fd = -1;
}

void Worker::note(const std::string& message) {
  // Every failure increments the counter across all threads, but only the first shownFailures are
  // printed.
  if (shared_.shown.fetch_add(1) < shared_.options.shownFailures) {
    std::fprintf(stderr, "morvane-load: %s\n", message.c_str());
  }
}

void merge(LoadReport& total, LoadReport& part) {
  total.requests += part.requests;
  total.errors += part.errors;
  total.opened += part.opened;
  // Keeps the first non-empty connect reason, in worker order.
  if (total.connectFailure.empty()) total.connectFailure = part.connectFailure;
  total.unfinished += part.unfinished;
  total.capped = total.capped || part.capped;
  total.latencyNs.insert(total.latencyNs.end(), part.latencyNs.begin(), part.latencyNs.end());
}

// On the calling thread, once the clock has started: a progress line per
// interval until every worker has finished.
void reportProgress(Shared& shared, const std::vector<std::unique_ptr<Worker>>& workers) {
  const LoadOptions& o = shared.options;
  ProgressLine line("requests", shared.start, o.progress, o.progressEvery);
  std::unique_lock lock(shared.mutex);
  // wait_for returns false on each timeout while workers run, which prints a line; it returns true
  // once running reaches zero. The sum of relaxed loads may lag slightly.
  while (!shared.finished.wait_for(lock, o.progressEvery, [&shared] { return shared.running == 0; })) {
    long long done = 0;
    for (const auto& w : workers) done += w->replied();
    line.update(done, Clock::now());
  }
}

}  // namespace

LoadReport runClosedLoop(const LoadOptions& options) {
  Shared shared(options);
  // No thread is left without a connection: 8 threads for 3 connections become 3.
  int threads = std::clamp(options.threads, 1, std::max(options.connections, 1));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    // The first remainder threads get one extra connection: 10 over 4 threads gives 3, 3, 2, 2.
    int share = options.connections / threads + (t < options.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, share));
  }
  // The clock starts once every thread has opened its connections.
  auto startClock = [&shared]() noexcept {
    shared.start = Clock::now();
    shared.deadline = shared.start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(shared.options.durationCap));
  };
  // This thread waits at the barrier too: past it, the start is set.
  std::barrier ready(threads + 1, startClock);
  // Set before any thread starts, so the progress wait cannot see zero too early.
  shared.running = threads;
  std::vector<std::thread> running;
  for (auto& w : workers) {
    running.emplace_back([&ready, &shared, worker = w.get()] {
      worker->connectAll();
      ready.arrive_and_wait();
      worker->run();
      // Decremented under the mutex, so the progress wait's predicate sees it.
      std::lock_guard lock(shared.mutex);
      --shared.running;
      shared.finished.notify_all();
    });
  }
  ready.arrive_and_wait();
  // Past the barrier, the counts of opened connections no longer change.
  bool began = std::any_of(workers.begin(), workers.end(),
                           [](const auto& w) { return w->report().opened > 0; });
  // With no connection opened, no progress is printed.
  if (options.progress && began) reportProgress(shared, workers);
  for (auto& t : running) t.join();
  LoadReport total;
  // Starting from the clock start keeps the duration from going negative; the latest worker end
  // sets it.
  Clock::time_point end = shared.start;
  for (auto& w : workers) {
    merge(total, w->report());
    end = std::max(end, w->end());
  }
  total.seconds = std::chrono::duration<double>(end - shared.start).count();
  std::sort(total.latencyNs.begin(), total.latencyNs.end());
  return total;
}

// Nearest rank: ceil(fraction × size), clamped to 1..size. With fraction 0.99 and 200 samples,
// rank 198 is element 197; fraction 0 gives the first element.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace morvane::load
