// The exact diagnostic lines of request handling, as the real binary
// writes them on standard error.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes_text.h"
#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

// The constructor waits for the accept line, so it cannot fall inside the first expectLines
// window.
class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() : server_(MORVANE_BINARY), client_(server_.port) {
    EXPECT_TRUE(server_.process.waitForStderr("info: Accepted new client\n"));
  }

  // Sends one request and checks that exactly `lines` are written for it.
  // A ping afterwards proves the request was fully handled: its own lines
  // must follow the request's directly.
  void expectLines(const std::string& request, const std::string& lines) {
    const std::string pingLines =
        "info: Got RESP command\n"
        "Received: .{ .command = .ping, .arguments = {  }, .requestType = .resp }\n"
        "info: Got ping command\n";
    std::string before = server_.process.stderrText();
    size_t mark = before.size();
    client_.send(request);
    // Waiting for one more occurrence than before means identical lines from an earlier request,
    // such as a repeated set, cannot satisfy the wait. On failure, only the new output is printed.
    ASSERT_TRUE(server_.process.waitForStderr(lines, count(before, lines) + 1))
        << server_.process.stderrText().substr(mark);
    client_.send(respRequest({"ping"}));
    ASSERT_TRUE(server_.process.waitForStderr(pingLines, count(before, pingLines) + 1));
    // The whole new text must be exactly these lines and then the ping's, with nothing between or
    // around them.
    EXPECT_EQ(server_.process.stderrText().substr(mark), lines + pingLines);
  }

  // The same overlapping count as the commands suite, run on the snapshot taken before the
  // request.
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
  }

  RunningServer server_;
  Client client_;
};

TEST_F(Diagnostics, RespSetIntoNewTrie) {
  // The "Received: " line lists each argument's bytes in decimal.
  expectLines(respRequest({"set", "t", "ab"}),
              "info: Got RESP command\n"
              "Received: .{ .command = .set, .arguments = { { 116 }, { 97, 98 } }, "
              ".requestType = .resp }\n"
              "debug: Got command: '.set', with args: { { 116 }, { 97, 98 } }\n"
              "info: creating 't'\n");
  // The trie exists now: no second "creating" line.
  expectLines(respRequest({"set", "t", "ab"}),
              "info: Got RESP command\n"
              "Received: .{ .command = .set, .arguments = { { 116 }, { 97, 98 } }, "
              ".requestType = .resp }\n"
              "debug: Got command: '.set', with args: { { 116 }, { 97, 98 } }\n");
}

// Inline requests log no "Got RESP command" line, and the command word ignores case.
TEST_F(Diagnostics, WorkedRequestLines) {
  expectLines("SET fruit apple\r\n",
              "Received: .{ .command = .set, .arguments = { { 102, 114, 117, 105, 116 }, "
              "{ 97, 112, 112, 108, 101 } }, .requestType = .inline_ }\n"
              "debug: Got command: '.set', with args: { { 102, 114, 117, 105, 116 }, "
              "{ 97, 112, 112, 108, 101 } }\n"
              "info: creating 'fruit'\n");
  // A double space yields an empty trie name, created as '', and needs no CRLF.
  expectLines("set  a",
              "Received: .{ .command = .set, .arguments = { {  }, { 97 } }, "
              ".requestType = .inline_ }\n"
              "debug: Got command: '.set', with args: { {  }, { 97 } }\n"
              "info: creating ''\n");
  expectLines("PING\r\n",
              "Received: .{ .command = .ping, .arguments = {  }, .requestType = .inline_ }\n"
              "info: Got ping command\n");
  expectLines("get x w\r\n",
              "Received: .{ .command = .get, .arguments = { { 120 }, { 119 } }, "
              ".requestType = .inline_ }\n"
              "error: get: trie 'x' not found\n");
  // tprefix logs its search before finding the trie missing, whereas get logs the error alone.
  expectLines("tprefix nosuch a",
              "Received: .{ .command = .tprefix, .arguments = { { 110, 111, 115, 117, 99, 104 }, "
              "{ 97 } }, .requestType = .inline_ }\n"
              "info: searching 'nosuch' for 'a'\n"
              "error: tprefix: trie 'nosuch' not found\n");
}

TEST_F(Diagnostics, RejectedRequests) {
  // A RESP request cut off before its CRLF, and a bare "*foo", both fail decoding with MissingCRLF
  // followed by an empty line.
  expectLines("*1\r\n$4\r\nping",
              "info: Got RESP command\n"
              "error: An error occurred during RESP decoding: error.MissingCRLF\n\n");
  expectLines("*foo", "info: Got RESP command\n"
                      "error: An error occurred during RESP decoding: error.MissingCRLF\n\n");
  // An empty array logs only that a RESP request arrived: no error, and no reply line.
  expectLines("*0\r\n", "info: Got RESP command\n");
  expectLines("*2\r\n$3\r\nfoo\r\n$1\r\na\r\n",
              "info: Got RESP command\ninfo: client sent invalid command: foo\n");
  expectLines("\r\n", "info: client sent invalid command: \n");
  // Inline requests of only whitespace log an empty command word.
  expectLines("   ", "info: client sent invalid command: \n");
  // A tab does not separate words, so the whole "ping\ta" is the command, with the tab escaped.
  expectLines("ping\ta", "info: client sent invalid command: ping\\x09a\n");
}

// Names, prefixes and command words come from clients: control bytes, DEL
// and the backslash are escaped, so they can neither forge a line nor
// drive the terminal; UTF-8 and every other byte pass unchanged, and the
// decimal lists of the "Received: " line are as they were.
TEST_F(Diagnostics, ClientBytesAreEscapedInLines) {
  // The name tries to close a not-found line and forge a whole new line. In the logged form, CR,
  // LF and the backslash become hex escapes, while the UTF-8 bytes at its end pass through.
  const std::string name = "x' not found\r\ninfo: Event loop done, exiting.\n\x1b[2J\x7f\\\xc3\xa9";
  const std::string nameLogged =
      "x' not found\\x0d\\x0ainfo: Event loop done, exiting.\\x0a\\x1b[2J\\x7f\\x5c\xc3\xa9";
  // The length 8 is needed because the literal holds a NUL, where a plain char pointer would stop.
  const std::string prefix = std::string("a\0\t\x1f ~\x7f\\", 8) + "\xe2\x82\xac";
  const std::string prefixLogged = "a\\x00\\x09\\x1f ~\\x7f\\x5c\xe2\x82\xac";
  // The "Received: " line keeps unescaped decimal lists, while the searching and error lines use
  // the escaped forms.
  expectLines(respRequest({"tprefix", name, prefix}),
              "info: Got RESP command\n"
              "Received: .{ .command = .tprefix, .arguments = { " + byteList(name) + ", " +
                  byteList(prefix) + " }, .requestType = .resp }\n"
              "info: searching '" + nameLogged + "' for '" + prefixLogged + "'\n"
              "error: tprefix: trie '" + nameLogged + "' not found\n");
  expectLines(respRequest({"get", name, "w"}),
              "info: Got RESP command\n"
              "Received: .{ .command = .get, .arguments = { " + byteList(name) +
                  ", { 119 } }, .requestType = .resp }\n"
              "error: get: trie '" + nameLogged + "' not found\n");
  expectLines(respRequest({"set", name, "w"}),
              "info: Got RESP command\n"
              "Received: .{ .command = .set, .arguments = { " + byteList(name) +
                  ", { 119 } }, .requestType = .resp }\n"
              "debug: Got command: '.set', with args: { " + byteList(name) + ", { 119 } }\n"
              "info: creating '" + nameLogged + "'\n");
  // The rejected command word is escaped the same way as names and prefixes.
  expectLines(respRequest({"pi\r\nng\x1b"}),
              "info: Got RESP command\n"
              "info: client sent invalid command: pi\\x0d\\x0ang\\x1b\n");
}

}  // namespace
}  // namespace morvane
