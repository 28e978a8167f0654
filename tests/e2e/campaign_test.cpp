// Load and fault campaign against the real binary on loopback, bounded in
// count and time: a thousand clients at once, a server whose standard
// error is closed or has lost its reader, and a short soak of mixed
// sessions with clients that vanish mid-reply.  The long soak is the
// separate soak_tests program.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/soak_driver.h"
#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

// Raises this process's soft descriptor limit to at least `wanted`; a
// server started afterwards inherits it.  False when the hard limit is
// lower.
bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur >= wanted) return true;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) return false;
  files.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

std::string inlineRequest(const std::string& line) { return line + "\r\n"; }

TEST(Load, ThousandClientsAtOnce) {
  constexpr size_t kClients = 1000;
  // One descriptor per client here and one in the server, plus their own.
  if (!raiseDescriptorLimit(kClients + 256)) {
    GTEST_SKIP() << "the hard limit on open descriptors is below " << kClients + 256;
  }
  RunningServer server(MORVANE_BINARY);
  {
    Client loader(server.port);
    loader.send(respRequest({"set", "t", "stored"}));
    ASSERT_TRUE(server.process.waitForStderr("debug: Got command: '.set'"));
  }
  // Connections beyond the listen backlog (128) that the server has not
  // yet taken would have their handshake retried a second later: connect
  // in batches below it, each once the server has accepted the last.
  std::vector<std::unique_ptr<Client>> clients;
  while (clients.size() < kClients) {
    for (size_t n = 0; n < 100 && clients.size() < kClients; n++) {
      clients.push_back(std::make_unique<Client>(server.port));
      ASSERT_TRUE(clients.back()->connected()) << "client " << clients.size() - 1;
    }
    // The loader was the first accepted client.
    ASSERT_TRUE(server.process.waitForStderr("info: Accepted new client\n", clients.size() + 1));
  }
  // Three rounds, each request sent by every client before any reply is
  // read, so that all of them are in the server at once.  Even clients
  // use RESP, odd ones the inline form.
  using Exchange = std::pair<std::string, std::string>;
  auto ping = [](size_t i) -> Exchange {
    std::string echo = "c" + std::to_string(i);
    if (i % 2 == 0) return {respRequest({"ping", echo}), "+" + echo + "\r\n"};
    return {inlineRequest("ping " + echo), echo + "\n"};
  };
  auto get = [](size_t i) -> Exchange {
    std::string word = i % 3 == 0 ? "stored" : "c" + std::to_string(i);
    std::string found = i % 3 == 0 ? "t" : "f";
    if (i % 2 == 0) return {respRequest({"get", "t", word}), respArray({found})};
    return {inlineRequest("get t " + word), found + "\n"};
  };
  auto prefix = [](size_t i) -> Exchange {
    if (i % 2 == 0) return {respRequest({"tprefix", "t", "st"}), respArray({"stored"})};
    return {inlineRequest("tprefix t st"), "stored\n"};
  };
  for (auto round : {+ping, +get, +prefix}) {
    for (size_t i = 0; i < kClients; i++) clients[i]->send(round(i).first);
    size_t wrong = 0;
    for (size_t i = 0; i < kClients; i++) {
      std::string want = round(i).second;
      std::string got = clients[i]->readExactly(want.size());
      if (got != want && wrong++ == 0) ADD_FAILURE() << "client " << i << " got '" << got << "'";
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// ---- standard error that cannot be written ----

struct BrokenStderrCase {
  const char* name;
  ChildStreams streams;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const BrokenStderrCase& c, std::ostream* out) { *out << c.name; }

class BrokenStandardError : public ::testing::TestWithParam<BrokenStderrCase> {
 protected:
  BrokenStandardError() : server_(MORVANE_BINARY, GetParam().streams) {}

  // A set has no reply, and its debug line cannot be seen here: it goes on
  // a connection of its own, which the server closes only after it has
  // handled the set.  Nothing at all may arrive on that connection.
  void store(const std::string& request) {
    Client setter(server_.port);
    ASSERT_TRUE(setter.connected());
    setter.send(request);
    setter.shutdownWrite();
    EXPECT_EQ(setter.readToEnd(), "") << request;
  }

  static void expectReply(Client& client, const std::string& request, const std::string& reply) {
    client.send(request);
    EXPECT_EQ(client.readExactly(reply.size()), reply) << request;
  }

  RunningServer server_;
};

// Diagnostics are written on every step below.  With descriptor 2 closed
// at start a socket could take its number, and the lines would then reach
// that client: every connection must carry its replies and nothing else.
TEST_P(BrokenStandardError, EveryClientIsStillServedExactly) {
  Client client(server_.port);  // the first socket the server accepts
  ASSERT_TRUE(client.connected());
  expectReply(client, respRequest({"ping"}), "+pong\r\n");
  expectReply(client, inlineRequest("ping hello"), "hello\n");
  store(respRequest({"set", "t", "apple"}));
  store(inlineRequest("set t banana"));
  expectReply(client, respRequest({"get", "t", "apple"}), respArray({"t"}));
  expectReply(client, inlineRequest("get t banana"), "t\n");
  expectReply(client, inlineRequest("get t cherry"), "f\n");
  expectReply(client, respRequest({"tprefix", "t", ""}), respArray({"banana", "apple"}));
  expectReply(client, inlineRequest("tprefix t ba"), "banana\n");
  expectReply(client, respRequest({"get", "nosuch", "x"}), "-ERR trie not found\r\n");
  expectReply(client, inlineRequest("tprefix t"),
              "ERR wrong number of arguments for 'tprefix' command\n");
  {
    Client second(server_.port);
    expectReply(second, inlineRequest("tprefix t a"), "apple\n");
    second.reset();  // its receive ends in an error, not an end of stream
  }
  expectReply(client, respRequest({"ping", "still"}), "+still\r\n");
  EXPECT_TRUE(client.nothingArrives()) << "bytes beyond the replies";
  EXPECT_FALSE(server_.process.waitExit(std::chrono::milliseconds(0)).has_value())
      << "the server ended";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStandardError,
    ::testing::Values(BrokenStderrCase{"StderrClosed", {ChildStderr::closed, false}},
                      BrokenStderrCase{"AllStandardDescriptorsClosed", {ChildStderr::closed, true}},
                      BrokenStderrCase{"StderrReaderGone", {ChildStderr::readerGone, false}},
                      BrokenStderrCase{"StdinStdoutClosedStderrReaderGone",
                                       {ChildStderr::readerGone, true}}),
    [](const ::testing::TestParamInfo<BrokenStderrCase>& info) { return info.param.name; });

// ---- a short soak ----

TEST(Soak, ShortMixedRunKeepsServingWithoutGrowth) {
  RunningServer server(MORVANE_BINARY);
  SoakPlan plan;  // the defaults are the short run
  SoakReport report = runSoak(server, plan);
  expectSoakHeld(report, plan);
}

}  // namespace
}  // namespace morvane
