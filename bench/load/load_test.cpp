// Tests of the load generator: the reply reader on every split of a reply,
// the request bytes, and the closed loop and word loader against small
// in-process servers that check the one-request-in-flight rule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/load/client_socket.h"
#include "bench/load/closed_loop.h"
#include "bench/load/reply_check.h"
#include "bench/load/reply_parser.h"
#include "bench/load/request.h"
#include "bench/load/word_loader.h"
#include "tests/support/server_process.h"

namespace morvane::load {
namespace {

using Status = ReplyParser::Status;

struct WholeReply {
  std::string bytes;
  char type;
  long long value;
};

const WholeReply kReplies[] = {
    {"+pong\r\n", '+', 0},
    {"+\r\n", '+', 0},
    {"-ERR trie not found\r\n", '-', 0},
    {":-42\r\n", ':', -42},
    {"$0\r\n\r\n", '$', 0},
    {"$-1\r\n", '$', -1},
    {"$4\r\na\r\nb\r\n", '$', 4},  // CR LF inside a bulk body are data
    {"*0\r\n", '*', 0},
    {"*-1\r\n", '*', -1},
    {"*1\r\n$1\r\nt\r\n", '*', 1},
    {"*2\r\n$3\r\ncar\r\n$4\r\ncart\r\n", '*', 2},
    {"*3\r\n*2\r\n:1\r\n*0\r\n$-1\r\n*1\r\n*1\r\n+x\r\n", '*', 3},
};

// Feeds `pieces` in order; returns the status after the last byte that the
// parser took, and the total bytes consumed.
Status feedPieces(ReplyParser& p, const std::vector<std::string>& pieces, std::size_t& consumed) {
  consumed = 0;
  Status s = Status::needMore;
  for (const std::string& piece : pieces) {
    std::size_t used = 0;
    s = p.feed(piece, used);
    consumed += used;
    if (s != Status::needMore) break;
  }
  return s;
}

TEST(ReplyParser, CompletesAtTheLastByteWhereverTheReplyIsSplit) {
  for (const WholeReply& r : kReplies) {
    for (std::size_t cut1 = 0; cut1 <= r.bytes.size(); ++cut1) {
      for (std::size_t cut2 = cut1; cut2 <= r.bytes.size(); ++cut2) {
        ReplyParser p;
        std::size_t consumed = 0;
        Status s = feedPieces(p, {r.bytes.substr(0, cut1), r.bytes.substr(cut1, cut2 - cut1),
                                  r.bytes.substr(cut2)}, consumed);
        ASSERT_EQ(s, Status::complete) << r.bytes << " cut at " << cut1 << "," << cut2;
        EXPECT_EQ(consumed, r.bytes.size());
        EXPECT_EQ(p.topType(), r.type);
        EXPECT_EQ(p.topValue(), r.value) << r.bytes;
      }
    }
  }
}

TEST(ReplyParser, NeedsMoreUntilTheLastByte) {
  for (const WholeReply& r : kReplies) {
    ReplyParser p;
    std::size_t used = 0;
    for (std::size_t i = 0; i + 1 < r.bytes.size(); ++i) {
      ASSERT_EQ(p.feed(r.bytes.substr(i, 1), used), Status::needMore) << r.bytes << " at " << i;
    }
    EXPECT_EQ(p.feed(r.bytes.substr(r.bytes.size() - 1), used), Status::complete) << r.bytes;
  }
}

TEST(ReplyParser, StopsAtTheEndOfOneReply) {
  ReplyParser p;
  std::size_t used = 0;
  EXPECT_EQ(p.feed("*1\r\n:1\r\n+next\r\n", used), Status::complete);
  EXPECT_EQ(used, 8u);
  p.reset();
  EXPECT_EQ(p.feed("+next\r\n", used), Status::complete);
  EXPECT_EQ(p.topType(), '+');
}

TEST(ReplyParser, RejectsMalformedReplies) {
  const char* cases[] = {
      "pong\r\n",          // no type byte
      "+pong\n",           // LF without CR
      ":12x\r\n",          // integer with junk
      ":\r\n",             // empty integer
      "$-2\r\n",           // negative length other than -1
      "$3\r\nabcd\r\n",    // body longer than announced
      "$1\r\nab",          // no CR after the body
      "*x\r\n",            // bad count
      "*1\r\n!oops\r\n",   // unknown type inside an array
  };
  for (const char* c : cases) {
    ReplyParser p;
    std::size_t used = 0;
    EXPECT_EQ(p.feed(c, used), Status::malformed) << c;
    EXPECT_FALSE(p.problem().empty()) << c;
  }
}

TEST(Request, EncodesCommandAsArrayOfBulkStrings) {
  EXPECT_EQ(encodeCommand({"ping"}), "*1\r\n$4\r\nping\r\n");
  EXPECT_EQ(encodeCommand({"set", "words", ""}), "*3\r\n$3\r\nset\r\n$5\r\nwords\r\n$0\r\n\r\n");
}

TEST(Request, UnescapesArguments) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"[accel\\xff", std::string("[accel\xff")},
      {"\\x00a\\X", std::nullopt},
      {"a\\\\b\\r\\n\\t", std::string("a\\b\r\n\t")},
      {"\\x4A\\x4a", std::string("JJ")},
      {"\\x4", std::nullopt},
      {"\\xg0", std::nullopt},
      {"end\\", std::nullopt},
      {"\\q", std::nullopt},
      {"", std::string()},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeArgument(c.text), c.bytes) << c.text;
  EXPECT_EQ(unescapeArgument("\\x00"), std::string(1, '\0'));
}

bool checkPieces(const Expectation& e, const std::vector<std::string>& pieces) {
  ReplyParser p;
  ReplyCheck check(&e);
  check.begin();
  for (const std::string& piece : pieces) {
    std::size_t used = 0;
    p.feed(piece, used);
    check.absorb(std::string_view(piece).substr(0, used));
  }
  std::string why;
  return check.accepts(p, why);
}

TEST(ReplyCheck, JudgesEachKindOfExpectation) {
  Expectation bytes{Expectation::Kind::exactBytes, "*1\r\n$1\r\nt\r\n", 0};
  EXPECT_TRUE(checkPieces(bytes, {"*1\r\n$1", "\r\nt\r\n"}));
  EXPECT_FALSE(checkPieces(bytes, {"*1\r\n$1\r\nf\r\n"}));
  EXPECT_FALSE(checkPieces(bytes, {"*1\r\n$2\r\ntt\r\n"}));
  Expectation array{Expectation::Kind::arrayOf, "", 2};
  EXPECT_TRUE(checkPieces(array, {"*2\r\n*1\r\n:1\r\n$1\r\n", "x\r\n"}));
  EXPECT_FALSE(checkPieces(array, {"*1\r\n:1\r\n"}));
  EXPECT_FALSE(checkPieces(array, {"$2\r\nab\r\n"}));
  Expectation any{};
  EXPECT_TRUE(checkPieces(any, {"*0\r\n"}));
  EXPECT_FALSE(checkPieces(any, {"-ERR no\r\n"}));
}

// The latency figures that a closed-loop run prints are nearest ranks:
// the smallest sample with at least that fraction of the samples at or
// below it.
TEST(Percentile, IsTheNearestRankOfTheSortedSamples) {
  std::vector<std::uint64_t> hundred;
  for (std::uint64_t v = 1; v <= 100; ++v) hundred.push_back(v);
  struct Case {
    std::vector<std::uint64_t> sorted;
    double fraction;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{10, 20, 30}, 0.50, 20},      // rank 1.5 rounds up to the 2nd
      {{10, 20, 30, 40}, 0.50, 20},  // rank 2 exactly: the 2nd, not the 3rd
      {{10, 20, 30}, 0.90, 30},
      {{10, 20, 30}, 0.99, 30},      // rank 2.97: the 3rd
      {{10, 20, 30}, 1.00, 30},      // the last rank is the largest sample
      {{10, 20, 30}, 0.00, 10},      // rank 0 is taken as the first
      {hundred, 0.50, 50},
      {hundred, 0.90, 90},
      {hundred, 0.99, 99},           // rank 99 exactly
      {hundred, 1.00, 100},
      {{7}, 0.50, 7},
      {{7}, 0.99, 7},
      {{}, 0.50, 0},                 // no samples: 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentile(c.sorted, c.fraction), c.expected)
        << "p" << c.fraction * 100 << " of " << c.sorted.size() << " samples"
        << (c.sorted.empty() ? "" : ", " + std::to_string(c.sorted.front()) + ".." +
                                        std::to_string(c.sorted.back()));
  }
}

// A server on an ephemeral loopback port, one thread per client.  Each
// receive must be exactly one request, and no second request may arrive
// before the reply to the first has gone out: the server under test reads
// each completed receive as one request.  A connection left open with no
// request for kIdleLimit is a violation too, and is closed: a client that
// hangs, or leaves its connection open, then fails the test instead of
// keeping the server's thread, and the test's end, waiting for ever.
// Every violation fails the test when the server is destroyed.
class FakeServer {
 public:
  // Returns the reply pieces for one request (sent one by one with a
  // pause, so that the client reads them in separate receives).
  using Handler = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

  explicit FakeServer(Handler h) : handler_(std::move(h)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~FakeServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : clients_) t.join();
    close(listener_);
    // Also those seen after the test looked: a connection left idle.
    EXPECT_THAT(violations_, testing::IsEmpty());
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      clients_.emplace_back([this, fd] { serve(fd); });
    }
  }
  static constexpr std::chrono::seconds kIdleLimit{10};

  void serve(int fd) {
    timeval idle{static_cast<time_t>(kIdleLimit.count()), 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0) {
      violation("cannot bound the wait for a request");
    }
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        violation("no request for " + std::to_string(kIdleLimit.count()) + " s on an open connection");
      }
      if (n <= 0) break;
      std::vector<std::string> words;
      if (!decode(std::string_view(buf, static_cast<std::size_t>(n)), words)) {
        violation("a receive that is not exactly one request: " + showBytes({buf, std::size_t(n)}));
      }
      ++requests_;
      // Bytes, not the end of the stream: a client that stops closes its
      // connections with requests still unanswered.
      pollfd p{fd, POLLIN, 0};
      char next;
      if (poll(&p, 1, 1) > 0 && recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
        violation("a second request before the reply");
      }
      for (const std::string& piece : handler_(words)) {
        send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    close(fd);
  }
  // Reads one RESP array of bulk strings that fills `in` exactly.
  static bool decode(std::string_view in, std::vector<std::string>& words) {
    ReplyParser p;
    std::size_t used = 0;
    if (p.feed(in, used) != Status::complete || used != in.size() || p.topType() != '*') return false;
    std::size_t at = in.find("\r\n") + 2;
    for (long long i = 0; i < p.topValue(); ++i) {
      std::size_t eol = in.find("\r\n", at);
      std::size_t len = std::stoul(std::string(in.substr(at + 1, eol - at - 1)));
      words.emplace_back(in.substr(eol + 2, len));
      at = eol + 2 + len + 2;
    }
    return true;
  }
  void violation(std::string what) {
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(what));
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> clients_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<std::string> violations_;
};

LoadOptions optionsFor(const FakeServer& server, long long requests) {
  LoadOptions o;
  o.port = server.port();
  o.connections = 5;
  o.threads = 2;
  o.requests = requests;
  o.durationCap = 20;
  o.request = encodeCommand({"tprefix", "words", "car"});
  o.shownFailures = 0;
  return o;
}

TEST(ClosedLoop, KeepsOneRequestInFlightAndReadsSplitReplies) {
  FakeServer server([](const std::vector<std::string>& words) -> std::vector<std::string> {
    if (words.size() != 3 || words[0] != "tprefix") return {"-ERR bad request\r\n"};
    return {"*2\r\n$3\r\nca", "r\r\n$4\r\ncart\r", "\n"};
  });
  LoadOptions o = optionsFor(server, 120);
  o.expected = {Expectation::Kind::arrayOf, "", 2};
  LoadReport r = runClosedLoop(o);
  EXPECT_EQ(r.requests, 120);
  EXPECT_EQ(r.errors, 0);
  EXPECT_FALSE(r.capped);
  EXPECT_EQ(server.requests(), 120);
  EXPECT_THAT(server.violations(), testing::IsEmpty());
  ASSERT_EQ(r.latencyNs.size(), 120u);
  EXPECT_TRUE(std::is_sorted(r.latencyNs.begin(), r.latencyNs.end()));
  EXPECT_GE(percentile(r.latencyNs, 0.5), 400'000u);  // two pauses of 200 us
}

TEST(ClosedLoop, CountsRejectedRepliesAndExtraBytes) {
  std::atomic<int> n{0};
  FakeServer server([&n](const std::vector<std::string>&) -> std::vector<std::string> {
    int i = n++;
    if (i % 10 == 3) return {"*1\r\n$1\r\nf\r\n"};
    if (i == 7) return {"*1\r\n$1\r\nt\r\n+extra\r\n"};  // breaks that connection
    return {"*1\r\n$1\r\nt\r\n"};
  });
  LoadOptions o = optionsFor(server, 40);
  o.connections = 1;
  o.threads = 1;
  o.expected = {Expectation::Kind::exactBytes, "*1\r\n$1\r\nt\r\n", 0};
  LoadReport r = runClosedLoop(o);
  // Replies 0..7 are read; reply 3 is rejected, reply 7 has trailing bytes.
  EXPECT_EQ(r.requests, 7);
  EXPECT_EQ(r.errors, 2);
}

TEST(ClosedLoop, TimeCapEndsARunWhoseRepliesNeverCome) {
  FakeServer server([](const std::vector<std::string>&) -> std::vector<std::string> { return {}; });
  LoadOptions o = optionsFor(server, 1000);
  o.durationCap = 0.3;
  auto began = Clock::now();
  LoadReport r = runClosedLoop(o);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.requests, 0);
  EXPECT_EQ(r.unfinished, 5);
}

// The counts of progress lines "N UNIT done, R UNIT/s"; fails on any other line.
std::vector<long long> progressCounts(const std::vector<std::string>& lines, const std::string& unit) {
  const std::regex form("([0-9]+) " + unit + " done, [0-9]+\\.[0-9] " + unit + "/s");
  std::vector<long long> counts;
  for (const std::string& line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    if (!m.empty()) counts.push_back(std::stoll(m[1]));
  }
  return counts;
}

std::vector<std::string> pongs(const std::vector<std::string>&) { return {"+pong\r\n"}; }

TEST(ClosedLoop, ReportsTheRepliesReadWhileItRuns) {
  FakeServer server(pongs);
  LoadOptions o = optionsFor(server, 1'000'000'000);
  o.durationCap = 1.0;
  o.progressEvery = std::chrono::milliseconds(100);
  std::vector<std::string> lines;  // the sink runs on this thread only
  o.progress = [&lines](const std::string& line) { lines.push_back(line); };
  LoadReport r = runClosedLoop(o);
  EXPECT_TRUE(r.capped);
  std::vector<long long> counts = progressCounts(lines, "requests");
  ASSERT_GE(counts.size(), 2u);
  EXPECT_LE(counts.size(), 10u);  // at most one line per interval
  EXPECT_GT(counts.front(), 0);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_LE(counts.back(), r.requests);
}

TEST(ClosedLoop, ShowsNoProgressInARunShorterThanTheIntervalAndDoesNotWaitForIt) {
  FakeServer server(pongs);
  LoadOptions o = optionsFor(server, 50);
  o.progressEvery = std::chrono::seconds(20);
  std::vector<std::string> lines;
  o.progress = [&lines](const std::string& line) { lines.push_back(line); };
  auto began = Clock::now();
  LoadReport r = runClosedLoop(o);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(r.requests, 50);
  EXPECT_THAT(lines, testing::IsEmpty());
}

// No server listens: the run never begins, and says why once.
TEST(ClosedLoop, ANoConnectionRunReportsTheFirstConnectFailure) {
  test_support::HeldPort refusing(/*listening=*/false);
  ASSERT_NE(refusing.port(), 0) << "cannot bind a loopback socket";
  const int port = refusing.port();
  LoadOptions o;
  o.port = port;
  o.connections = 3;
  o.threads = 2;
  o.request = encodeCommand({"ping"});
  o.progressEvery = std::chrono::milliseconds(1);
  std::vector<std::string> lines;
  o.progress = [&lines](const std::string& line) { lines.push_back(line); };
  LoadReport r = runClosedLoop(o);
  EXPECT_EQ(r.opened, 0);
  EXPECT_EQ(r.errors, 3);
  EXPECT_EQ(r.requests, 0);
  EXPECT_EQ(r.connectFailure, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_THAT(lines, testing::IsEmpty());
}

std::string writeWordFile(const std::string& text) {
  char path[] = "/tmp/morvane-load-words-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Answers like Morvane: set stores silently, get says "t" or "f".
// `refuses` picks the sets that fail, from the word and whether it is stored.
using Refusal = std::function<bool(const std::string& word, bool stored)>;
FakeServer::Handler trieServer(std::mutex& m, std::vector<std::string>& order, Refusal refuses) {
  return [&m, &order, refuses](const std::vector<std::string>& w) -> std::vector<std::string> {
    if (w[0] != "set") {
      // The real server handles every request on one thread, in arrival
      // order, so a set is always handled before the get sent after it.
      // This fake serves each connection on its own thread: give the set
      // connection's thread the time to handle the set that came first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(m);
    bool found = false;
    for (const std::string& o : order) found = found || o == w[1] + ":" + w[2];
    if (w[0] != "set") return {found ? "*1\r\n$1\r\nt\r\n" : "*1\r\n$1\r\nf\r\n"};
    if (refuses(w[2], found)) return {"-ERR refused\r\n"};
    order.push_back(w[1] + ":" + w[2]);
    return {};
  };
}

TEST(WordLoader, SetsEachWordAndConfirmsItBeforeTheNext) {
  std::mutex m;
  std::vector<std::string> stored;
  FakeServer server(trieServer(m, stored, [](const std::string&, bool) { return false; }));
  std::string file = writeWordFile("car\r\ncart\n\nAngstr\xc3\xb6m\ncar\n");
  WordLoadOptions o;
  o.port = server.port();
  o.file = file;
  WordLoadReport r = loadWordsIntoMorvane(o);
  unlink(file.c_str());
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(r.words, 4);
  EXPECT_EQ(r.requests, 2 * r.words + r.retries);
  EXPECT_THAT(stored, testing::ElementsAre("words:car", "words:cart", "words:Angstr\xc3\xb6m", "words:car"));
  EXPECT_THAT(server.violations(), testing::IsEmpty());
}

TEST(WordLoader, StopsAtASetThatIsAnswered) {
  struct Case {
    const char* words;
    Refusal refuses;
    long long loaded;
    const char* failure;
  };
  const Case cases[] = {
      // The refused word never reads "t".
      {"good\nbad\nlater\n", [](const std::string& w, bool) { return w == "bad"; }, 1,
       "word 2 \"bad\""},
      // A word already stored reads "t" although its second set failed.
      {"a\nb\na\nlater\n", [](const std::string&, bool stored) { return stored; }, 2,
       "word 3 \"a\""},
  };
  for (const Case& c : cases) {
    std::mutex m;
    std::vector<std::string> stored;
    FakeServer server(trieServer(m, stored, c.refuses));
    std::string file = writeWordFile(c.words);
    WordLoadOptions o;
    o.port = server.port();
    o.file = file;
    WordLoadReport r = loadWordsIntoMorvane(o);
    unlink(file.c_str());
    EXPECT_FALSE(r.ok) << c.words;
    EXPECT_EQ(r.words, c.loaded) << c.words;
    EXPECT_THAT(r.failure, testing::HasSubstr(c.failure));
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(c.loaded));
  }
}

TEST(WordLoader, ReportsTheWordsStoredWhileItRuns) {
  std::mutex m;
  std::vector<std::string> stored;
  // Each get waits 20 ms: the load of 15 words takes 300 ms at least.
  FakeServer server(trieServer(m, stored, [](const std::string&, bool) { return false; }));
  std::string file = writeWordFile("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\n");
  WordLoadOptions o;
  o.port = server.port();
  o.file = file;
  o.progressEvery = std::chrono::milliseconds(50);
  std::vector<std::string> lines;
  o.progress = [&lines](const std::string& line) { lines.push_back(line); };
  WordLoadReport r = loadWordsIntoMorvane(o);
  unlink(file.c_str());
  ASSERT_TRUE(r.ok) << r.failure;
  std::vector<long long> counts = progressCounts(lines, "words");
  ASSERT_GE(counts.size(), 1u);
  EXPECT_GT(counts.front(), 0);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_LE(counts.back(), 15);
}

// A file far longer than one read, of lines of many lengths that end in
// LF or CR LF, with empty lines between them and a last line without its
// LF: each line is one word wherever the reads cut the file.
TEST(WordLoader, ReadsEachLineOfALongFileAsOneWord) {
  std::vector<std::string> expected;
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    expected.push_back("w" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x'));
    text += expected.back() + (i % 2 == 0 ? "\n" : "\r\n");
    if (i % 13 == 0) text += i % 26 == 0 ? "\n" : "\r\n";
  }
  expected.push_back("last");
  text += "last";
  std::string file = writeWordFile(text);
  std::vector<std::string> words;
  std::string why;
  bool read = readWords(file, words, why);
  unlink(file.c_str());
  ASSERT_TRUE(read) << why;
  ASSERT_EQ(words.size(), expected.size());
  for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], expected[i]) << "word " << i;
}

TEST(WordLoader, BeginsOnlyWithItsWordsReadAndItsConnectionsOpen) {
  FakeServer server([](const std::vector<std::string>&) -> std::vector<std::string> { return {":1\r\n"}; });
  test_support::HeldPort refusing(/*listening=*/false);
  ASSERT_NE(refusing.port(), 0) << "cannot bind a loopback socket";
  const int closedPort = refusing.port();
  std::string file = writeWordFile("a\n");
  struct Case {
    std::string file;
    int port;
    bool began;
    std::string failure;
  };
  const Case cases[] = {
      {file, server.port(), true, ""},
      {"/nonexistent/words", server.port(), false,
       "cannot open /nonexistent/words: No such file or directory"},
      {file, closedPort, false,
       "connect to 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused"},
  };
  for (const Case& c : cases) {
    WordLoadOptions o;
    o.port = c.port;
    o.file = c.file;
    WordLoadReport r = loadWordsIntoRedis(o);
    EXPECT_EQ(r.began, c.began) << c.file << " " << c.port;
    EXPECT_EQ(r.failure, c.failure) << c.file << " " << c.port;
  }
  unlink(file.c_str());
}

TEST(WordLoader, AddsEachWordToTheSortedSetAndTheSet) {
  std::mutex m;
  std::vector<std::string> seen;
  FakeServer server([&](const std::vector<std::string>& w) -> std::vector<std::string> {
    std::lock_guard lock(m);
    std::string joined;
    for (const std::string& x : w) joined += x + " ";
    seen.push_back(joined);
    return {w[0] == "SADD" && w[2] == "stop" ? "-WRONGTYPE\r\n" : ":1\r\n"};
  });
  std::string file = writeWordFile("a\nb\nstop\nc\n");
  WordLoadOptions o;
  o.port = server.port();
  o.file = file;
  WordLoadReport r = loadWordsIntoRedis(o);
  unlink(file.c_str());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.words, 2);
  EXPECT_THAT(seen, testing::ElementsAre("ZADD z 0 a ", "SADD s a ", "ZADD z 0 b ", "SADD s b ",
                                         "ZADD z 0 stop ", "SADD s stop "));
}

}  // namespace
}  // namespace morvane::load
