// Clients that leave their replies unread, against the real binary: one
// that never reads is closed once the replies waiting for it pass the
// bound, one that reads every reply never is, and one that resets in the
// middle of a long reply costs a single log line and gives its descriptor
// back at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

constexpr size_t kBound = size_t{64} << 20;
const std::string kSetLine = "debug: Got command: '.set'";
const std::string kWriteError = "error: an error occurred when writing the response: ";

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Stores the words into trie "big" through a few clients at once: each
// client sends its next set only once the previous round has been handled,
// so that no two of its requests share a receive.  The clients stay open
// with the caller, so that the server's descriptors stay as they are.
using Clients = std::vector<std::unique_ptr<Client>>;
void storeWords(RunningServer& server, const std::vector<std::string>& words, Clients& clients) {
  constexpr size_t kClients = 32;
  for (size_t i = 0; i < kClients; i++) clients.push_back(std::make_unique<Client>(server.port));
  size_t seen = server.process.stderrSize();
  for (size_t first = 0; first < words.size(); first += kClients) {
    size_t last = std::min(words.size(), first + kClients);
    for (size_t i = first; i < last; i++) {
      clients[i - first]->send(respRequest({"set", "big", words[i]}));
    }
    for (size_t i = first; i < last; i++) {
      seen = server.process.waitForStderrAfter(seen, kSetLine);
      ASSERT_NE(seen, std::string::npos) << "set " << i << " was not handled";
    }
  }
}

// Words with a long shared stem and a distinct tail.
std::vector<std::string> stemmedWords(size_t count, size_t length) {
  std::vector<std::string> words;
  for (size_t i = 0; i < count; i++) {
    std::string tail = std::to_string(1000000 + i);
    words.push_back("w" + std::string(length - 1 - tail.size(), 'x') + tail);
  }
  return words;
}

// True when the peer ends the stream (end of file or a reset) before the
// deadline; whatever arrives before is read and dropped.
bool streamEnds(Client& client, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(client.fd(), buf, sizeof(buf), 0) <= 0) return true;
  }
  return false;
}

TEST(UnreadReplies, AClientThatNeverReadsIsClosedOnceTheBoundIsPassed) {
  RunningServer server(MORVANE_BINARY);
  Clients loaders;
  // Each reply to `tprefix big w` is about 1.6 MB.
  ASSERT_NO_FATAL_FAILURE(storeWords(server, stemmedWords(2000, 800), loaders));
  Client other(server.port);
  Client sink(server.port);
  // Its receive buffer is kept small, so that the server soon holds what
  // it cannot send (yet larger than a segment, so that what is on the
  // way drains quickly once the test reads it).
  int receiveBuffer = 256 << 10;
  ::setsockopt(sink.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  const std::string request = respRequest({"tprefix", "big", "w"});
  const std::string ping = respRequest({"ping"});
  const std::string closing = "error: connection's waiting replies exceed 67108864 bytes (";
  size_t peak = 0;
  size_t seen = server.process.stderrSize();
  bool closed = false;
  // 80 replies would hold about twice the bound.
  for (int i = 0; i < 80 && !closed; i++) {
    sink.send(request);
    seen = server.process.waitForStderrAfter(seen, "info: searching 'big' for 'w'");
    ASSERT_NE(seen, std::string::npos) << "request " << i;
    // Handled after that request, so any line it caused is written by now.
    other.send(ping);
    ASSERT_EQ(other.readExactly(7), "+pong\r\n") << "after request " << i;
    // The ping's own line follows it: once that has been collected from
    // the server's standard error, so has any line the request caused.
    ASSERT_NE(server.process.waitForStderrAfter(seen, "info: Got ping command"), std::string::npos);
    peak = std::max(peak, server.process.residentBytes());
    closed = server.process.waitForStderrAfter(seen, closing, 0ms) != std::string::npos;
  }
  EXPECT_LT(peak, kBound + (size_t{32} << 20)) << "resident bytes";
  std::string log = server.process.stderrText();
  ASSERT_EQ(countOf(log, closing), 1u);
  size_t from = log.find(closing) + closing.size();
  size_t to = log.find(" held); closing it\n", from);
  ASSERT_NE(to, std::string::npos);
  size_t held = std::stoull(log.substr(from, to - from));
  EXPECT_GT(held, kBound);
  EXPECT_LT(held, kBound + (size_t{4} << 20)) << "at most one reply past the bound";
  EXPECT_TRUE(streamEnds(sink, std::chrono::seconds(10)));
  EXPECT_EQ(countOf(server.process.stderrText(), kWriteError), 0u);
  other.send(ping);
  EXPECT_EQ(other.readExactly(7), "+pong\r\n");
}

// Replies left unread pile up in the server (here about 100 MB over 12
// clients).  Once the clients have read them and gone, the server keeps
// their pages for a while, for the next large replies, and gives them
// back on its clock: idle, it is back within 32 MiB of its size after its
// words were stored within 10 s, without any further request.
TEST(UnreadReplies, AnIdleServerGivesBackTheMemoryOfRepliesOnceRead) {
  RunningServer server(MORVANE_BINARY);
  Clients loaders;
  const std::vector<std::string> words = stemmedWords(1000, 800);
  ASSERT_NO_FATAL_FAILURE(storeWords(server, words, loaders));
  const size_t stored = server.process.residentBytes();
  size_t replyLength = 3 + std::to_string(words.size()).size();
  for (const std::string& w : words) replyLength += 5 + std::to_string(w.size()).size() + w.size();
  // Each client leaves unread as much as the kernel can hold for it (its
  // send buffer at its largest) and 8 MiB more, which the server holds.
  constexpr int kClients = 12;
  const size_t kRepliesEach = (largestSendBuffer() + (size_t{8} << 20)) / replyLength + 1;
  const std::string request = respRequest({"tprefix", "big", "w"});
  Clients readers;
  size_t seen = server.process.stderrSize();
  for (int c = 0; c < kClients; c++) {
    readers.push_back(std::make_unique<Client>(server.port, 64 << 10));
    for (size_t r = 0; r < kRepliesEach; r++) {
      readers.back()->send(request);
      seen = server.process.waitForStderrAfter(seen, "info: searching 'big' for 'w'");
      ASSERT_NE(seen, std::string::npos) << "client " << c << ", request " << r;
    }
  }
  const size_t peak = server.process.residentBytes();
  ASSERT_GT(peak, stored + (size_t{64} << 20)) << "the replies did not pile up in the server";
  for (auto& reader : readers) {
    ASSERT_EQ(reader->readExactly(kRepliesEach * replyLength).size(), kRepliesEach * replyLength);
    reader->close();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t resident = server.process.residentBytes();
  while (resident > stored + (size_t{32} << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resident = server.process.residentBytes();
  }
  EXPECT_LE(resident, stored + (size_t{32} << 20))
      << "stored " << stored << ", peak " << peak << ", now " << resident;
}

// The words of a RESP reply that holds only bulk strings, in order; empty
// when the reply does not have that form.
std::vector<std::string> bulkStrings(const std::string& reply) {
  std::vector<std::string> out;
  size_t at = reply.find("\r\n");
  if (reply.empty() || reply[0] != '*' || at == std::string::npos) return {};
  const size_t count = std::stoull(reply.substr(1, at - 1));
  at += 2;
  for (size_t i = 0; i < count; i++) {
    size_t end = reply.find("\r\n", at);
    if (end == std::string::npos || reply[at] != '$') return {};
    const size_t length = std::stoull(reply.substr(at + 1, end - at - 1));
    if (end + 2 + length + 2 > reply.size()) return {};
    out.push_back(reply.substr(end + 2, length));
    at = end + 2 + length + 2;
  }
  return at == reply.size() ? out : std::vector<std::string>{};
}

// What a reply holds is counted against the bound only until it has been
// sent: a client that reads each reply before it asks for the next is
// answered every time, however much all its replies come to (here about
// 70 replies of about 1 MiB, more than the bound in all), and is never
// closed.
TEST(UnreadReplies, AClientThatReadsEveryReplyIsNeverClosed) {
  RunningServer server(MORVANE_BINARY);
  Clients loaders;
  const std::vector<std::string> words = stemmedWords(1300, 800);
  ASSERT_NO_FATAL_FAILURE(storeWords(server, words, loaders));
  const size_t replyLength = std::string("*1300\r\n").size() + words.size() * (6 + 800 + 2);
  const size_t replies = 70;
  ASSERT_GT(replies * replyLength, kBound + (size_t{4} << 20));

  Client reader(server.port);
  const std::string request = respRequest({"tprefix", "big", "w"});
  reader.send(request);
  const std::string first = reader.readExactly(replyLength);
  std::vector<std::string> found = bulkStrings(first);
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found, words);  // every stored word, once (they were made in order)
  for (size_t i = 1; i < replies; i++) {
    reader.send(request);
    const std::string reply = reader.readExactly(replyLength);
    ASSERT_EQ(reply.size(), replyLength) << "reply " << i << " was not answered whole";
    ASSERT_TRUE(reply == first) << "reply " << i << " differs from the first";
  }
  reader.send(respRequest({"ping"}));
  EXPECT_EQ(reader.readExactly(7), "+pong\r\n");
  const std::string log = server.process.stderrText();
  EXPECT_EQ(countOf(log, "error: connection's waiting replies exceed"), 0u) << "closed";
  EXPECT_EQ(countOf(log, kWriteError), 0u);
}

TEST(UnreadReplies, AResetDuringALongInlineReplyLogsOneLineAndFreesItsDescriptor) {
  RunningServer server(MORVANE_BINARY);
  Clients loaders;
  // The inline reply to `tprefix big w` is about 8 MB: more than the
  // socket buffers between the two ends hold, so its send is still in
  // flight when the client resets.
  ASSERT_NO_FATAL_FAILURE(storeWords(server, stemmedWords(4000, 2000), loaders));
  size_t base = server.process.openDescriptors();
  {
    Client quitter(server.port);
    quitter.send("tprefix big w\r\n");
    ASSERT_EQ(quitter.readExactly(1000).size(), 1000u);
    quitter.reset();
  }
  // Generous polling; the descriptor must be back within a second.
  auto reset = std::chrono::steady_clock::now();
  size_t now = server.process.openDescriptors();
  while (now > base && std::chrono::steady_clock::now() - reset < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = server.process.openDescriptors();
  }
  EXPECT_LE(now, base);
  ASSERT_TRUE(server.process.waitForStderr(kWriteError));
  // The close followed the sends of that connection, so every line they
  // caused is written by now; the server still serves.
  Client probe(server.port);
  probe.send(respRequest({"ping"}));
  ASSERT_EQ(probe.readExactly(7), "+pong\r\n");
  std::string log = server.process.stderrText();
  EXPECT_EQ(countOf(log, kWriteError), 1u);
  bool named = log.find(kWriteError + "error.BrokenPipe\n\n") != std::string::npos ||
               log.find(kWriteError + "error.ConnectionResetByPeer\n\n") != std::string::npos;
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace morvane
