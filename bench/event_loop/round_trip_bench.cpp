// Round trips per second through the event loop, against a plain blocking
// read/write loop on the same kind of connected pair.
//
// One round trip: the client end sends a 32-byte message, the server end
// receives it and sends it back, the client end receives the echo.  In
// the loop variants both ends are driven by the same loop on one thread
// (four operations per round trip); the blocking variant makes the same
// four system calls in turn.  Pairs are AF_UNIX socket pairs (arg 0) or
// TCP loopback connections (arg 1).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "event_loop/watcher/tcp.h"

namespace morvane {
namespace {

constexpr size_t kMessage = 32;
const uint8_t kLoopback[4] = {127, 0, 0, 1};

// A connected pair: fds[0] is the client end, fds[1] the server end.
void connectedPair(bool tcp, int fds[2]) {
  if (!tcp) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return;
  }
  Address any = Address::initIp4(kLoopback, 0);
  TCPStream listener = TCPStream::init(any).value();
  if (!listener.bind(any) || !listener.listen(128)) std::abort();
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &len);
  fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fds[0], reinterpret_cast<sockaddr*>(&bound), len) != 0) std::abort();
  fds[1] = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::close(listener.fd);
}

// Both ends of one pair, driven by the loop.
struct Pair {
  TCPStream client, server;
  Completion clientWrite, clientRead, serverRead, serverWrite;
  char out[kMessage] = {};
  char in[kMessage];
  char echo[kMessage];
  size_t pending = 0;  // round trips waiting for their echo
};

CallbackAction serverWriteCallback(Pair*, Loop*, Completion*, TCPStream, WriteBuffer,
                                   Outcome<size_t>) {
  return CallbackAction::disarm;
}

// Echoes what arrived and receives again into the same buffer: the peer
// sends its next message only after the echo, so the buffer is free.
CallbackAction serverReadCallback(Pair* p, Loop* loop, Completion*, TCPStream tcp, ReadBuffer,
                                  Outcome<size_t> result) {
  if (!result) return CallbackAction::disarm;
  tcp.write<Pair, serverWriteCallback>(loop, &p->serverWrite,
                                       WriteBuffer::slice(Bytes(p->echo, *result)), p);
  return CallbackAction::rearm;
}

CallbackAction clientWriteCallback(Pair*, Loop*, Completion*, TCPStream, WriteBuffer,
                                   Outcome<size_t>) {
  return CallbackAction::disarm;
}

CallbackAction clientReadCallback(Pair* p, Loop*, Completion*, TCPStream, ReadBuffer,
                                  Outcome<size_t> result) {
  if (!result) std::abort();
  p->pending--;
  return CallbackAction::disarm;
}

void startRoundTrip(Loop* loop, Pair* p) {
  p->pending++;
  p->client.write<Pair, clientWriteCallback>(loop, &p->clientWrite,
                                             WriteBuffer::slice(Bytes(p->out, kMessage)), p);
  p->client.read<Pair, clientReadCallback>(loop, &p->clientRead, ReadBuffer::slice(p->in), p);
}

void loopRoundTrips(benchmark::State& state, size_t connections) {
  bool tcp = state.range(0) == 1;
  Loop loop = Loop::init(Options{.entries = 256}).value();
  std::vector<Pair> pairs(connections);
  for (Pair& p : pairs) {
    int fds[2];
    connectedPair(tcp, fds);
    p.client = TCPStream::initFd(fds[0]);
    p.server = TCPStream::initFd(fds[1]);
    p.server.read<Pair, serverReadCallback>(&loop, &p.serverRead, ReadBuffer::slice(p.echo), &p);
  }
  for (auto _ : state) {
    for (Pair& p : pairs) startRoundTrip(&loop, &p);
    size_t waiting = connections;
    while (waiting > 0) {
      if (!loop.run(RunMode::once)) std::abort();
      waiting = 0;
      for (const Pair& p : pairs) waiting += p.pending;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * connections));
  state.counters["round_trips/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * connections), benchmark::Counter::kIsRate);
  loop.deinit();
  for (Pair& p : pairs) {
    ::close(p.client.fd);
    ::close(p.server.fd);
  }
}

void BM_LoopRoundTrip(benchmark::State& state) { loopRoundTrips(state, 1); }
void BM_LoopRoundTrip64Connections(benchmark::State& state) { loopRoundTrips(state, 64); }

void BM_BlockingRoundTrip(benchmark::State& state) {
  int fds[2];
  connectedPair(state.range(0) == 1, fds);
  char out[kMessage] = {};
  char buf[kMessage];
  for (auto _ : state) {
    if (::write(fds[0], out, kMessage) != kMessage) std::abort();
    ssize_t n = ::read(fds[1], buf, kMessage);
    if (n <= 0 || ::write(fds[1], buf, n) != n) std::abort();
    if (::read(fds[0], buf, kMessage) <= 0) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ::close(fds[0]);
  ::close(fds[1]);
}

BENCHMARK(BM_BlockingRoundTrip)->ArgName("tcp")->Arg(0)->Arg(1);
BENCHMARK(BM_LoopRoundTrip)->ArgName("tcp")->Arg(0)->Arg(1);
BENCHMARK(BM_LoopRoundTrip64Connections)->ArgName("tcp")->Arg(0)->Arg(1);

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
