// morvane-release-stall: how long the server's loop stalls while it gives
// up clients that send requests but never read their replies, and how soon
// it gives their memory back.
//
//   morvane-release-stall --server BIN [--connections N] [--interval-ms N]
//                         [--cpu N] [--time-cap SECONDS]
//
// Starts BIN (ServerChild) and stores 100 words of 74 bytes in trie "w";
// then:
//   - a bystander connection sends `ping` every --interval-ms (10) and
//     times each reply, from one second before the attack to one second
//     after it;
//   - --connections (40) attackers send `tprefix w w`, whose reply (all
//     100 words, 8,106 bytes in RESP) they never read.  The server takes
//     each receive as one request, so an attacker sends its next request
//     only once the server has handled the one before (its log tells), and
//     the attackers go in rounds, one request each: they all pass the
//     bound on waiting replies (64 MiB, about 8,200 replies each), and are
//     given up, within a few loop passes, as if closed at once.  The server
//     then drops about 2.6 GB of replies.
// The attack ends once every attacker has been given up and its socket
// closed by the server; --cpu pins the server to one CPU.
//
// Prints the bystander's waits (count, p50, p99, worst) in three windows:
// the second before the attack, the attack until the first attacker was
// given up, and from then until a second after the last was closed; the
// server's resident memory before, at its peak and one second after the
// attack, and how soon after the first give-up it came back within 16 MiB
// of before (watched for up to 10 s after the last close), with the
// server CPU time spent meanwhile; then one line of key=value pairs.  Exit status 0 on a completed attack, 1 when it could
// not complete, 2 on a bad command line.  One run takes about 15 s and
// 3 GB of memory.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/client_socket.h"
#include "bench/load/closed_loop.h"
#include "bench/load/reply_parser.h"
#include "bench/load/request.h"
#include "bench/load/word_loader.h"
#include "bench/release_stall/server_child.h"

namespace morvane::release_stall {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 1s;
constexpr size_t kResidentMargin = size_t{16} << 20;
// How long after the last close the server's memory is watched for its
// return within kResidentMargin.
constexpr auto kMemoryWatch = 10s;
constexpr auto kPingTimeout = 60s;

struct Options {
  std::string server;
  size_t connections = 40;
  int intervalMs = 10;
  int cpu = -1;
  int timeCapSeconds = 600;
};

const char* const kUsage =
    "usage: morvane-release-stall --server BIN [--connections N] [--interval-ms N] [--cpu N]\n"
    "                             [--time-cap SECONDS]\n";

bool parseOptions(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (name == "--server") {
      out.server = value;
    } else if (name == "--connections") {
      out.connections = std::stoul(value);
    } else if (name == "--interval-ms") {
      out.intervalMs = std::stoi(value);
    } else if (name == "--cpu") {
      out.cpu = std::stoi(value);
    } else if (name == "--time-cap") {
      out.timeCapSeconds = std::stoi(value);
    } else {
      return false;
    }
  }
  return !out.server.empty() && out.connections > 0 && out.connections < kMaxAttackers &&
         out.intervalMs > 0;
}

// The words of trie "w": every one is a reply line of `tprefix w w`, and
// together they make a RESP reply of 8,106 bytes (kReplyBytes).
constexpr size_t kWords = 100;
constexpr size_t kWordLength = 74;
// "*100\r\n", then "$74\r\n", the word and "\r\n" for each word.
constexpr size_t kReplyBytes = 6 + kWords * (5 + kWordLength + 2);

std::string word(size_t i) {
  std::string tail = std::to_string(1000 + i);
  return "w" + std::string(kWordLength - 1 - tail.size(), 'x') + tail;
}

// `tprefix w w` with the attacker's mark as a third argument (ignored by
// the command, written into the log).
std::string attackRequest(size_t id) {
  char mark[32];
  std::snprintf(mark, sizeof(mark), "@%03zu@", id);
  return load::encodeCommand({"tprefix", "w", "w", mark});
}

// Stores the words into trie "w" with the load tool's word loader (each
// `set` confirmed before the next, since the server takes each receive as
// one request), from a file of its own, removed again.
bool loadWords(int port, std::string& why) {
  char path[] = "/tmp/morvane-release-stall-words-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    why = std::string("cannot make a word file: ") + std::strerror(errno);
    return false;
  }
  std::string text;
  for (size_t i = 0; i < kWords; i++) text += word(i) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  load::WordLoadReport report;
  if (written) {
    load::WordLoadOptions options;
    options.port = port;
    options.file = path;
    options.trie = "w";
    report = load::loadWordsIntoMorvane(options);
  }
  ::unlink(path);
  why = written ? report.failure : std::string("cannot write the word file ") + path;
  return written && report.ok;
}

// The bystander's waits, each with the time its reply came.
struct Wait {
  Clock::time_point repliedAt;
  Clock::duration wait;
};

class Bystander {
 public:
  Bystander(int port, std::chrono::milliseconds interval) : interval_(interval) {
    std::string why;
    fd_ = load::connectTcp("127.0.0.1", port, kPingTimeout, why);
    if (fd_ < 0) failure_ = why;
  }
  ~Bystander() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && failure_.empty(); }
  const std::string& failure() const { return failure_; }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<Wait>& waits() const { return waits_; }

 private:
  void run() {
    const std::string ping = "*1\r\n$4\r\nping\r\n";
    auto next = Clock::now();
    while (!stopping_ && failure_.empty()) {
      std::this_thread::sleep_until(next);
      auto sent = Clock::now();
      next = sent + interval_;
      std::string why;
      if (!load::sendRequest(fd_, ping, why) ||
          !load::receiveReply(fd_, parser_, sent + kPingTimeout, reply_, why)) {
        failure_ = "the bystander's ping: " + why;
        return;
      }
      auto now = Clock::now();
      if (reply_ != "+pong\r\n") failure_ = "the bystander's ping got another reply";
      waits_.push_back(Wait{now, now - sent});
    }
  }

  std::chrono::milliseconds interval_;
  int fd_ = -1;
  load::ReplyParser parser_;
  std::string reply_;
  std::string failure_;
  std::atomic<bool> stopping_{false};
  std::vector<Wait> waits_;
  std::thread thread_;
};

struct Attacker {
  int fd = -1;
  std::string request;
  uint64_t sent = 0;
  bool probed = false;  // the last request, sent once every attacker was given up
  bool closed = false;  // the server has reset or ended the connection
};

// True once the server has closed the attacker's connection: a reset, or
// the end of the stream (nothing is ever read here).
bool serverClosed(const Attacker& a) {
  pollfd p{a.fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

struct AttackResult {
  std::string failure;  // empty when the attack completed
  Clock::time_point started, allClosed;
  size_t peakResident = 0;
  uint64_t requests = 0;
  // When the server's resident memory came back within kResidentMargin of
  // what it was before the attack (the time point zero when it did not
  // within the settle time).
  Clock::time_point residentBack;
  std::chrono::nanoseconds cpuAtResidentBack{0};
};

// Whether the last round is over: every attacker's request has been
// handled, except those of attackers given up (the server reads none of
// theirs any more).
bool roundOver(const ServerChild& server, const std::vector<Attacker>& attackers) {
  size_t waiting = 0;
  for (size_t id = 0; id < attackers.size(); id++) {
    if (!attackers[id].closed && attackers[id].sent > server.handled(id)) waiting++;
  }
  return waiting <= server.givenUp();
}

// Whether attacker `id` sends a request now: in a new round, when its last
// request has been handled.  Once every attacker has been given up, each
// sends one more: the server never reads it, so its close of the socket
// is a reset that the attacker sees.
bool sendsNow(const ServerChild& server, const Attacker& a, size_t id, size_t attackers,
              bool newRound) {
  if (server.givenUp() >= attackers) return !a.probed;
  return newRound && a.sent == server.handled(id);
}

// Runs the attackers in rounds, one request each, until each has been
// given up and closed, or the cap.  In rounds, they all pass the bound
// within a few loop passes of the server.
AttackResult attack(ServerChild& server, std::vector<Attacker>& attackers, Clock::time_point cap) {
  AttackResult r;
  r.started = Clock::now();
  auto nextSample = r.started;
  size_t open = attackers.size();
  while (open > 0 && r.failure.empty()) {
    bool idle = true;
    const bool newRound = roundOver(server, attackers);
    for (size_t id = 0; id < attackers.size(); id++) {
      Attacker& a = attackers[id];
      if (a.closed) continue;
      if (serverClosed(a)) {
        a.closed = true;
        open--;
        continue;
      }
      if (!sendsNow(server, a, id, attackers.size(), newRound)) continue;
      std::string why;
      if (!load::sendRequest(a.fd, a.request, why)) {
        // A reset on the way counts as the close; anything else breaks
        // the one-request-per-receive pacing.
        if (!serverClosed(a)) r.failure = "attacker " + std::to_string(id) + ": " + why;
        a.closed = true;
        open--;
        continue;
      }
      a.probed = server.givenUp() >= attackers.size();
      a.sent++;
      r.requests++;
      idle = false;
    }
    if (Clock::now() >= nextSample) {
      r.peakResident = std::max(r.peakResident, server.residentBytes());
      nextSample = Clock::now() + 50ms;
    }
    if (Clock::now() > cap) {
      r.failure = "the time cap was reached with " + std::to_string(open) + " attackers open";
    }
    if (idle) std::this_thread::sleep_for(100us);
  }
  r.allClosed = Clock::now();
  return r;
}

// The wait below which `fraction` of `waits` lie, by the load tool's
// nearest rank.
Clock::duration percentileOf(const std::vector<Clock::duration>& waits, double fraction) {
  std::vector<std::uint64_t> ns;
  for (Clock::duration w : waits) ns.push_back(static_cast<std::uint64_t>(w.count()));
  std::sort(ns.begin(), ns.end());
  return Clock::duration(static_cast<Clock::rep>(load::percentile(ns, fraction)));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The waits whose replies came in [from, to].
std::vector<Clock::duration> waitsBetween(const std::vector<Wait>& all, Clock::time_point from,
                                          Clock::time_point to) {
  std::vector<Clock::duration> out;
  for (const Wait& w : all) {
    if (w.repliedAt >= from && w.repliedAt <= to) out.push_back(w.wait);
  }
  return out;
}

Clock::duration worstOf(const std::vector<Clock::duration>& waits) {
  return waits.empty() ? Clock::duration::zero() : *std::max_element(waits.begin(), waits.end());
}

// The bystander's waits in three windows: the second before the attack
// (quiet), the attack until the first connection was given up (filling),
// and from then until a second after the last was closed (releasing).
void report(const Options& o, const AttackResult& r, const ServerChild& server,
            const Bystander& bystander, size_t residentBefore, size_t residentAfter) {
  const Clock::time_point givenUpAt = server.firstGivenUpAt();
  auto quiet = waitsBetween(bystander.waits(), r.started - kSettle, r.started);
  auto filling = waitsBetween(bystander.waits(), r.started, givenUpAt);
  auto releasing = waitsBetween(bystander.waits(), givenUpAt, r.allClosed + kSettle);
  std::printf("attack:    %zu connections, %llu requests, replies of %zu bytes\n", o.connections,
              static_cast<unsigned long long>(r.requests), kReplyBytes);
  std::printf(
      "given up:  %zu connections, the first %.2f s into the attack, the last closed "
      "%.3f s after it\n",
      server.givenUp(), std::chrono::duration<double>(givenUpAt - r.started).count(),
      std::chrono::duration<double>(r.allClosed - givenUpAt).count());
  const double backMs = r.residentBack == Clock::time_point{} ? -1 : ms(r.residentBack - givenUpAt);
  const double releaseCpuMs =
      backMs < 0 ? -1 : ms(r.cpuAtResidentBack - server.cpuTimeAtFirstGivenUp());
  std::printf("resident:  %.1f MiB before, %.1f MiB at the peak, %.1f MiB 1 s after\n",
              mib(residentBefore), mib(r.peakResident), mib(residentAfter));
  std::printf(
      "release:   resident within 16 MiB of before %.0f ms after the first was given "
      "up, with %.0f ms of server CPU in between\n",
      backMs, releaseCpuMs);
  std::printf("bystander (ms):    pings     p50     p99   worst\n");
  auto line = [](const char* name, const std::vector<Clock::duration>& w) {
    std::printf("  %-15s %7zu %7.2f %7.2f %7.2f\n", name, w.size(), ms(percentileOf(w, 0.50)),
                ms(percentileOf(w, 0.99)), ms(worstOf(w)));
  };
  line("quiet", quiet);
  line("filling", filling);
  line("releasing", releasing);
  std::printf(
      "result connections=%zu requests=%llu given_up=%zu closed_s=%.3f "
      "releasing_pings=%zu releasing_p99_ms=%.3f releasing_worst_ms=%.3f "
      "filling_p99_ms=%.3f filling_worst_ms=%.3f resident_before_mib=%.1f "
      "resident_peak_mib=%.1f resident_after_mib=%.1f resident_back_ms=%.0f release_cpu_ms=%.0f\n",
      o.connections, static_cast<unsigned long long>(r.requests), server.givenUp(),
      std::chrono::duration<double>(r.allClosed - givenUpAt).count(), releasing.size(),
      ms(percentileOf(releasing, 0.99)), ms(worstOf(releasing)), ms(percentileOf(filling, 0.99)),
      ms(worstOf(filling)), mib(residentBefore), mib(r.peakResident), mib(residentAfter), backMs,
      releaseCpuMs);
}

int run(const Options& o) {
  ServerChild server(o.server, o.cpu);
  if (server.port() == 0) {
    std::fprintf(stderr, "morvane-release-stall: %s\n", server.why().c_str());
    return 1;
  }
  std::fprintf(stderr, "morvane-release-stall: server pid %d on port %d\n", server.pid(),
               server.port());
  std::string why;
  if (!loadWords(server.port(), why)) {
    std::fprintf(stderr, "morvane-release-stall: loading the words: %s\n", why.c_str());
    return 1;
  }
  Bystander bystander(server.port(), std::chrono::milliseconds(o.intervalMs));
  std::vector<Attacker> attackers(o.connections);
  for (size_t id = 0; id < attackers.size(); id++) {
    attackers[id].fd = load::connectTcp("127.0.0.1", server.port(), kPingTimeout, why);
    attackers[id].request = attackRequest(id);
    if (attackers[id].fd < 0 || !bystander.ok()) {
      std::fprintf(stderr, "morvane-release-stall: %s\n",
                   attackers[id].fd < 0 ? why.c_str() : bystander.failure().c_str());
      return 1;
    }
  }
  const size_t residentBefore = server.residentBytes();
  bystander.start();
  std::this_thread::sleep_for(kSettle);
  AttackResult r = attack(server, attackers, Clock::now() + std::chrono::seconds(o.timeCapSeconds));
  while (Clock::now() < r.allClosed + kSettle) {
    if (r.residentBack == Clock::time_point{} &&
        server.residentBytes() <= residentBefore + kResidentMargin) {
      r.residentBack = Clock::now();
      r.cpuAtResidentBack = server.cpuTime();
    }
    std::this_thread::sleep_for(5ms);
  }
  const size_t residentAfter = server.residentBytes();
  bystander.stop();
  // The allocator keeps the pages of what was released and gives them back
  // on the server's clock, once a second: the memory is watched for up to
  // kMemoryWatch after the last close.
  while (r.residentBack == Clock::time_point{} && Clock::now() < r.allClosed + kMemoryWatch) {
    if (server.residentBytes() <= residentBefore + kResidentMargin) {
      r.residentBack = Clock::now();
      r.cpuAtResidentBack = server.cpuTime();
    }
    std::this_thread::sleep_for(5ms);
  }
  for (Attacker& a : attackers) ::close(a.fd);
  if (!r.failure.empty() || !bystander.failure().empty()) {
    std::fprintf(stderr, "morvane-release-stall: %s\n",
                 r.failure.empty() ? bystander.failure().c_str() : r.failure.c_str());
    return 1;
  }
  report(o, r, server, bystander, residentBefore, residentAfter);
  return 0;
}

}  // namespace

}  // namespace morvane::release_stall

int main(int argc, char** argv) {
  morvane::release_stall::Options options;
  bool parsed = false;
  try {
    parsed = morvane::release_stall::parseOptions(argc, argv, options);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    std::fputs(morvane::release_stall::kUsage, stderr);
    return 2;
  }
  return morvane::release_stall::run(options);
}
