// Load and faults on loopback against the real binary, bounded in count
// and time: many clients at once, a reply of megabytes, clients that
// vanish mid-reply, descriptor hygiene, and random input.
#include <gtest/gtest.h>
#include <sys/resource.h>


#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

const std::string kPing = respRequest({"ping"});

bool answersPing(uint16_t port) {
  Client fresh(port);
  if (!fresh.connected()) return false;
  fresh.send(kPing);
  return fresh.readExactly(7) == "+pong\r\n";
}

TEST(Load, TwoHundredClientsAtOnce) {
  RunningServer server(MORVANE_BINARY);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; i++) {
    clients.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (int i = 0; i < 200; i++) clients[i]->send(respRequest({"ping", "c" + std::to_string(i)}));
  for (int i = 0; i < 200; i++) {
    std::string expected = "+c" + std::to_string(i) + "\r\n";
    EXPECT_EQ(clients[i]->readExactly(expected.size()), expected);
  }
}

// Stores `count` words of about `length` bytes into trie "big".  Each set
// is sent only once the previous one has been handled (its debug line has
// been written): requests this long would otherwise share a receive.
std::vector<std::string> storeLongWords(RunningServer& server, Client& client, size_t count,
                                        size_t length) {
  std::vector<std::string> words;
  size_t seen = server.process.stderrText().size();
  for (size_t i = 0; i < count; i++) {
    // A long shared stem and a short distinct tail: the reply is large
    // while the tree stays small (a search copies the path of every node
    // it visits, so long distinct words would make it quadratic).
    std::string tail = "_" + std::to_string(100000 + i);
    std::string word = "w" + std::string(length - 1 - tail.size(), 'x') + tail;
    client.send(respRequest({"set", "big", word}));
    seen = server.process.waitForStderrAfter(seen, "debug: Got command: '.set'");
    EXPECT_NE(seen, std::string::npos);
    if (seen == std::string::npos) break;
    words.push_back(word);
  }
  return words;
}

TEST(Load, MegabyteReplyArrivesWhole) {
  RunningServer server(MORVANE_BINARY);
  Client client(server.port);
  auto words = storeLongWords(server, client, 400, 7500);
  client.send(respRequest({"tprefix", "big", "w"}));
  std::string header = "*400\r\n";
  size_t total = header.size();
  for (const std::string& w : words) total += 7 + w.size() + 2;  // "$7500\r\n" + word + "\r\n"
  std::string reply = client.readExactly(total, std::chrono::seconds(60));
  ASSERT_EQ(reply.size(), total);
  EXPECT_EQ(reply.substr(0, header.size()), header);
  for (const std::string& w : words) EXPECT_NE(reply.find("\r\n" + w + "\r\n"), std::string::npos);
  EXPECT_TRUE(answersPing(server.port));
}

// A client that holds back its reading: a receive buffer of a few KiB, so
// that the window the server sees stays small.
constexpr int kSmallReceiveBuffer = 4096;

// How many 7,500-byte words make a reply that the kernel cannot hold
// for a client with a small receive buffer, with room to spare.  Such a
// reply is still being sent when the client stops reading, however
// quickly the server wrote the first part.
size_t wordsPastTheSendBuffer() { return (largestSendBuffer() + (1u << 20)) / 7500 + 1; }

// A reply larger than the socket can take at once goes out in short
// sends; each is continued from where it stopped, so the client that
// reads late and slowly still gets every byte in order.
TEST(Faults, ShortSendsAreContinuedToTheWholeReply) {
  RunningServer server(MORVANE_BINARY);
  std::vector<std::string> words;
  {
    Client loader(server.port);
    words = storeLongWords(server, loader, wordsPastTheSendBuffer(), 7500);
  }
  // Stored words come back in the tree's order: take it from a reply read
  // at full speed, then compare the slow one with it byte for byte.
  Client fast(server.port);
  fast.send(respRequest({"tprefix", "big", "w"}));
  const size_t total = respArray(words).size();
  std::string expected = fast.readExactly(total, std::chrono::seconds(60));
  ASSERT_EQ(expected.size(), total);

  Client slow(server.port, kSmallReceiveBuffer);
  slow.send(respRequest({"tprefix", "big", "w"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first send comes back short
  std::string got = slow.readExactly(total, std::chrono::seconds(60));
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == expected) << "the slow reply differs from the fast one";
  EXPECT_TRUE(slow.nothingArrives()) << "bytes beyond the reply";
}

// Each client stops reading a reply that the kernel cannot hold and
// resets: the send still in flight fails, and the server says so and goes
// on serving.
TEST(Faults, ClientsResettingMidReplyLeaveTheServerServing) {
  RunningServer server(MORVANE_BINARY);
  {
    Client loader(server.port);
    storeLongWords(server, loader, wordsPastTheSendBuffer(), 7500);
  }
  for (int i = 0; i < 5; i++) {
    Client quitter(server.port, kSmallReceiveBuffer);
    quitter.send(respRequest({"tprefix", "big", "w"}));
    quitter.readExactly(1000);
    quitter.reset();
  }
  EXPECT_TRUE(server.process.waitForStderr("error: an error occurred when writing the response: "));
  std::string text = server.process.stderrText();
  bool named = text.find("writing the response: error.BrokenPipe\n\n") != std::string::npos ||
               text.find("writing the response: error.ConnectionResetByPeer\n\n") != std::string::npos;
  EXPECT_TRUE(named) << "the failed sends name their error";
  EXPECT_TRUE(answersPing(server.port));
}

// An accept that fails (the server's descriptors are used up) writes its
// error line; once a descriptor can be had again, the waiting client is
// accepted and served.
TEST(Faults, FailedAcceptIsLoggedAndServingGoesOn) {
  RunningServer server(MORVANE_BINARY);
  ASSERT_TRUE(answersPing(server.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its socket is closed by now
  rlimit before{};
  ASSERT_EQ(::prlimit(server.process.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // Below the descriptors already open: no new one can be had.
  rlimit exhausted = before;
  exhausted.rlim_cur = server.process.openDescriptors() - 1;
  ASSERT_EQ(::prlimit(server.process.pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0);
  Client waiting(server.port);
  ASSERT_TRUE(waiting.connected());  // the kernel completes the handshake by itself
  EXPECT_TRUE(server.process.waitForStderr("error: Accept client error: "));
  ASSERT_EQ(::prlimit(server.process.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  waiting.send(kPing);
  EXPECT_EQ(waiting.readExactly(7), "+pong\r\n");

  std::string text = server.process.stderrText();
  const std::string line = "error: Accept client error: error.Unexpected.\n";
  size_t at = text.find("error: Accept client error: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at, line.size()), line);
  EXPECT_NE(text.substr(at + line.size(), 1), "\n") << "no empty line follows";
}

TEST(Faults, DescriptorsReturnToBaseAfterResets) {
  RunningServer server(MORVANE_BINARY);
  ASSERT_TRUE(answersPing(server.port));
  // The ping client's socket closes asynchronously; settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t base = server.process.openDescriptors();
  for (int i = 0; i < 300; i++) {
    Client c(server.port);
    if (i % 2 == 0) c.send(kPing);
    if (i % 6 == 0) c.readExactly(7);  // only clients that sent a ping
    c.reset();
  }
  size_t now = 0;
  for (int i = 0; i < 200; i++) {
    now = server.process.openDescriptors();
    if (now <= base) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(now, base);
  EXPECT_TRUE(answersPing(server.port));
}

TEST(Faults, RandomBytesNeverStopTheServer) {
  RunningServer server(MORVANE_BINARY);
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(1, 8192);
  for (int round = 0; round < 20; round++) {
    Client noisy(server.port);
    for (int i = 0; i < 10; i++) {
      std::string junk(length(rng), '\0');
      for (char& c : junk) c = static_cast<char>(byte(rng));
      // Now and then make it look like RESP so the decoder is exercised.
      if (i % 3 == 0) junk[0] = '*';
      noisy.send(junk);
    }
    if (round % 2 == 0) noisy.reset();
    ASSERT_TRUE(answersPing(server.port)) << "round " << round;
  }
}

}  // namespace
}  // namespace morvane
