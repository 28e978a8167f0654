// Replies of every command outcome, in both request forms, through the
// wire of the real binary.  One completed receive is one request, so each
// request is sent only after the previous one has been handled: a request
// without a reply is followed by a ping, whose reply must then be the
// very next bytes on the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

// Sent after every request as a fence: its pong marks where the request's own reply ends.
const std::string kPingRequest = respRequest({"ping"});
const std::string kPong = "+pong\r\n";

// The search resumes one byte past each hit, so overlapping matches are counted too.
size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// One server and one client per test. seen_ is the standard-error offset just past the previous
// exchange's ping line.
class ServerSession : public ::testing::Test {
 protected:
  // server_ is declared before client_, so the port is known when the client connects.
  ServerSession() : server_(MORVANE_BINARY), client_(server_.port) {}

  // Sends one request, waits until `marker` has been logged for it, then
  // checks that the connection carries exactly `reply` before the reply to
  // a ping.  Standard error is searched only past what earlier exchanges
  // have consumed, so a line of an earlier request never counts.
  void exchange(const std::string& request, const std::string& marker, const std::string& reply) {
    client_.send(request);
    // Returns the marker's position past seen_, or npos when it never appears.
    size_t handled = server_.process.waitForStderrAfter(seen_, marker);
    ASSERT_NE(handled, std::string::npos) << "no '" << marker << "' for " << request;
    client_.send(kPingRequest);
    // Reading exactly reply plus pong means an empty reply requires the pong first, and any stray
    // bytes from the request show up as a mismatch.
    EXPECT_EQ(client_.readExactly(reply.size() + kPong.size()), reply + kPong)
        << "request: " << request;
    // The ping line is searched for only after the request's marker, so the next exchange starts
    // past both.
    seen_ = server_.process.waitForStderrAfter(handled, "info: Got ping command\n");
    ASSERT_NE(seen_, std::string::npos);
  }

  // set writes no reply, so the only evidence it was handled is its debug line.
  void store(const std::string& trie, const std::string& word) {
    exchange(respRequest({"set", trie, word}), "debug: Got command: '.set'", "");
  }

  RunningServer server_;
  Client client_;
  size_t seen_ = 0;
};

struct Row {
  std::string request;
  std::string marker;
  std::string reply;
};

TEST_F(ServerSession, RespRepliesByOutcome) {
  store("t", "apple");
  // Rows run in order on shared state. "PiNg a b" shows command words ignore case and two
  // arguments still answer pong. "T" shows trie names keep case. A CRLF inside the ping text
  // cannot be encoded, so only an error line appears. Quotes around "apple" are dropped, and
  // "\"\"" is an empty prefix whose extra argument is ignored. The banana row is what lets the
  // later tprefix list two words.
  const Row rows[] = {
      {respRequest({"ping"}), "Got ping command", "+pong\r\n"},
      {respRequest({"PiNg", "a", "b"}), "Got ping command", "+pong\r\n"},
      {respRequest({"ping", "hello"}), "Got ping command", "+hello\r\n"},
      {respRequest({"ping", ""}), "Got ping command", "+\r\n"},
      {respRequest({"ping", "a\r\nb"}),
       "error: An error occurred during response encoding: error.EncodingError\n\n", ""},
      {respRequest({"set", "t"}), "error: set: wrong number of arguments (got 1, need 2)\n",
       "-ERR wrong number of arguments for 'set' command\r\n"},
      {respRequest({"set"}), "error: set: wrong number of arguments (got 0, need 2)\n",
       "-ERR wrong number of arguments for 'set' command\r\n"},
      {respRequest({"set", "t", "banana"}), "debug: Got command: '.set'", ""},
      {respRequest({"get", "t"}), "error: get: wrong number of arguments (got 1, need 2)\n",
       "-ERR wrong number of arguments for 'get' command\r\n"},
      {respRequest({"get", "x", "w"}), "error: get: trie 'x' not found\n",
       "-ERR trie not found\r\n"},
      {respRequest({"get", "t", "apple"}), ".command = .get", "*1\r\n$1\r\nt\r\n"},
      {respRequest({"get", "t", "app"}), ".command = .get", "*1\r\n$1\r\nf\r\n"},
      {respRequest({"GET", "t", "\"apple\""}), ".command = .get", "*1\r\n$1\r\nt\r\n"},
      {respRequest({"get", "T", "apple"}), "error: get: trie 'T' not found\n",
       "-ERR trie not found\r\n"},
      {respRequest({"tprefix", "t"}), "error: tprefix: wrong number of arguments (got 1, need 2)\n",
       "-ERR wrong number of arguments for 'tprefix' command\r\n"},
      {respRequest({"tprefix", "nosuch", "a"}), "error: tprefix: trie 'nosuch' not found\n",
       "-ERR trie not found\r\n"},
      {respRequest({"tprefix", "t", "a"}), "info: searching 't' for 'a'\n", respArray({"apple"})},
      {respRequest({"tprefix", "t", "zzz"}), "info: searching 't' for 'zzz'\n", "*0\r\n"},
      {respRequest({"tprefix", "t", "\"\"", "ignored"}), "info: searching 't' for ''\n",
       respArray({"banana", "apple"})},
  };
  for (const Row& row : rows) exchange(row.request, row.marker, row.reply);
}

TEST_F(ServerSession, InlineRepliesByOutcome) {
  store("t", "apple");
  // Inline replies are bare lines: errors lose the '-', get gives "t" or "f", and tprefix with no
  // matches writes nothing. A request without CRLF is still handled, echoing its lone CR. "GET t
  // quoted" finding the word shows that the quotes of the earlier set were stripped. Unknown
  // words, including the empty one before a leading space, are only logged.
  const Row rows[] = {
      {"ping\r\n", "Got ping command", "pong\n"},
      {"ping a b\r\n", "Got ping command", "pong\n"},
      {"ping hello\r\n", "Got ping command", "hello\n"},
      {"ping \r\n", "Got ping command", "\n"},
      {"ping a\rb", "Got ping command", "a\rb\n"},
      {"set t\r\n", "error: set: wrong number of arguments (got 1, need 2)\n",
       "ERR wrong number of arguments for 'set' command\n"},
      {"set t banana\r\n", "debug: Got command: '.set'", ""},
      {"set t \"quoted\"\r\n", "debug: Got command: '.set'", ""},
      {"get t\r\n", "error: get: wrong number of arguments (got 1, need 2)\n",
       "ERR wrong number of arguments for 'get' command\n"},
      {"get x w\r\n", "error: get: trie 'x' not found\n", "ERR trie not found\n"},
      {"get t apple\r\n", ".command = .get", "t\n"},
      {"get t app\r\n", ".command = .get", "f\n"},
      {"GET t quoted\r\n", ".command = .get", "t\n"},
      {"get T apple\r\n", "error: get: trie 'T' not found\n", "ERR trie not found\n"},
      {"tprefix t\r\n", "error: tprefix: wrong number of arguments (got 1, need 2)\n",
       "ERR wrong number of arguments for 'tprefix' command\n"},
      {"tprefix nosuch a\r\n", "error: tprefix: trie 'nosuch' not found\n",
       "ERR trie not found\n"},
      {"tprefix t a\r\n", "info: searching 't' for 'a'\n", "apple\n"},
      {"tprefix t zzz\r\n", "info: searching 't' for 'zzz'\n", ""},
      {"pings\r\n", "info: client sent invalid command: pings\n", ""},
      {" ping\r\n", "info: client sent invalid command: \n", ""},
  };
  for (const Row& row : rows) exchange(row.request, row.marker, row.reply);
}

struct OrderCase {
  std::vector<std::string> words;
  std::string prefix;
  std::vector<std::string> expected;
};

TEST_F(ServerSession, PrefixResultsKeepTheTreeOrder) {
  // The order follows neither insertion nor the alphabet: with "a" through "f" then a second "a",
  // the list is a, d, b, c, e, f, and the duplicate appears once.
  const OrderCase cases[] = {
      {{"to", "tea", "ted", "ten", "i", "in", "inn"}, "", {"i", "in", "inn", "to", "tea", "ten", "ted"}},
      {{"car", "cat", "cab"}, "ca", {"cab", "car", "cat"}},
      {{"a", "b", "c", "d", "e", "f", "a"}, "", {"a", "d", "b", "c", "e", "f"}},
      {{"ted", "ten", "tea"}, "", {"ten", "tea", "ted"}},
  };
  int n = 0;
  for (const OrderCase& c : cases) {
    // Each case gets its own trie, so words from earlier cases cannot mix in.
    std::string trie = "order" + std::to_string(n++);
    for (const std::string& w : c.words) store(trie, w);
    // The marker omits the prefix, which is empty in two cases.
    exchange(respRequest({"tprefix", trie, c.prefix}), "info: searching '" + trie + "'",
             respArray(c.expected));
    // With an empty prefix the inline line ends "tprefix order0 \r\n", and the word after the
    // final space is taken as the empty prefix, listing everything.
    exchange("tprefix " + trie + " " + c.prefix + "\r\n", "info: searching '" + trie + "'",
             inlineLines(c.expected));
  }
}

TEST_F(ServerSession, ReplyArrivesWholeAfterClientStopsSending) {
  std::vector<std::string> words;
  for (int i = 0; i < 300; i++) {
    words.push_back("w" + std::to_string(i));
    store("t", words.back());
  }
  // A second client, so the session's own client and its seen_ offset are untouched.
  Client reader(server_.port);
  reader.send("tprefix t w\r\n");
  reader.shutdownWrite();
  std::string got = reader.readToEnd();
  // Every word arrives exactly once, each on its own line, then the stream
  // ends: the close waited for the last send.
  EXPECT_EQ(occurrences(got, "\n"), words.size());
  for (const std::string& w : words) EXPECT_NE(got.find(w + "\n"), std::string::npos) << w;
}

}  // namespace
}  // namespace morvane
