// The command line of the real binary: messages, exit statuses, and the
// start line, through the process's standard error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

// One command line for the binary and how it must end: the exit status, plus standard error either
// matched whole or matched as a prefix followed by a return trace.
struct EndingCase {
  std::vector<std::string> args;
  std::string stderrStart;  // the whole output for messages, a prefix for errors
  // The process's exit status, 2 for usage errors and 1 for values that fail to parse.
  int status;
  // When false, stderrStart is only a prefix, and the text must also contain a trace line and no
  // start line.
  bool exact;
};

// A usage error (an option without its value, an unknown argument) ends
// with status 2 after its message alone; a value that does not parse ends
// with status 1 after its error line and trace.
class CommandLineEnding : public ::testing::TestWithParam<EndingCase> {};

// A process that never ends stops the case at the ASSERT, since there is no status to compare.
TEST_P(CommandLineEnding, WritesItsMessageAndExits) {
  const EndingCase& c = GetParam();
  ServerProcess server(MORVANE_BINARY, c.args);
  auto status = server.waitExit();
  ASSERT_TRUE(status.has_value()) << "the process did not end";
  EXPECT_EQ(*status, c.status);
  std::string text = server.stderrText();
  if (c.exact) {
    EXPECT_EQ(text, c.stderrStart);
  } else {
    // substr of the prefix's length yields a shorter string when the output is shorter, so short
    // output fails the comparison instead of reading past its end.
    EXPECT_EQ(text.substr(0, c.stderrStart.size()), c.stderrStart) << text;
    // The error's return trace follows its line.
    EXPECT_NE(text.find("    at "), std::string::npos) << text;
    // A bad value is reported before the server starts, so no start line may appear anywhere in
    // the output.
    EXPECT_EQ(text.find("Starting server"), std::string::npos) << text;
  }
}

// How test listings show a case: its arguments, each quoted.
void PrintTo(const EndingCase& c, std::ostream* out) {
  // The first argument is recognised by address rather than value, so a repeated word such as a
  // second "--port" still gets its separating space, as in "--port" "bad" "--port" "81".
  for (const std::string& arg : c.args) *out << (&arg == &c.args.front() ? "" : " ") << '"' << arg << '"';
}

// A test name made of the case number and its arguments: case 8,
// "--port abc --verbose", reads "8_port_abc_verbose".
std::string endingCaseName(const ::testing::TestParamInfo<EndingCase>& info) {
  // The index leads the name so names stay unique when arguments reduce to the same words, e.g.
  // "--port" and "port" both add "_port".
  std::string name = std::to_string(info.index);
  for (const std::string& arg : info.param.args) {
    std::string_view word = arg;
    while (word.starts_with('-')) word.remove_prefix(1);
    name += '_';
    // An argument that is empty or all dashes adds "empty": the "" case, index 7, reads "7_empty".
    if (word.empty()) name += "empty";
    for (char c : word) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CommandLineEnding,
    ::testing::Values(
        EndingCase{{"--port"}, "No value after '--port' argument. Exiting\n ", 2, true},
        EndingCase{{"--host"}, "No string after '--host' argument. Exiting\n", 2, true},
        EndingCase{{"--port", "4657", "--verbose"},
                   "Unrecognized argument '--verbose'. Exiting\n", 2, true},
        EndingCase{{"--host", "999.1.1.1", "--bogus"},
                   "Unrecognized argument '--bogus'. Exiting\n", 2, true},
        EndingCase{{"--port=80"}, "Unrecognized argument '--port=80'. Exiting\n", 2, true},
        EndingCase{{"--PORT", "80"}, "Unrecognized argument '--PORT'. Exiting\n", 2, true},
        EndingCase{{"-p", "80"}, "Unrecognized argument '-p'. Exiting\n", 2, true},
        EndingCase{{""}, "Unrecognized argument ''. Exiting\n", 2, true},
        EndingCase{{"extra"}, "Unrecognized argument 'extra'. Exiting\n", 2, true},
        EndingCase{{"--port", "abc", "--verbose"}, "error: InvalidCharacter\n", 1, false},
        EndingCase{{"--port", "bad", "--port", "81"}, "error: InvalidCharacter\n", 1, false},
        EndingCase{{"--port", "65536"}, "error: Overflow\n", 1, false},
        EndingCase{{"--host", "--port"}, "error: InvalidCharacter\n", 1, false},
        EndingCase{{"--host", "abcd"}, "error: InvalidCharacter\n", 1, false},
        EndingCase{{"--host", "1.2.3"}, "error: Incomplete\n", 1, false},
        EndingCase{{"--host", "1.2.3.4.5"}, "error: InvalidEnd\n", 1, false},
        EndingCase{{"--host", "01.2.3.4"}, "error: NonCanonical\n", 1, false},
        EndingCase{{"--host", "256.0.0.1"}, "error: Overflow\n", 1, false}),
    endingCaseName);

// Hosts are parsed only after all arguments are read, so "bad" followed by a valid host starts the
// server. The start line names the picked port, not the earlier 80.
TEST(CommandLine, LastOccurrenceWinsAndOnlyLastHostIsParsed) {
  RunningServer server(MORVANE_BINARY, [](uint16_t port) {
    return std::vector<std::string>{"--port", "80",        "--host", "bad",
                                    "--host", "127.0.0.1", "--port", std::to_string(port)};
  });
  std::string startLine =
      "info: Starting server, listening on 127.0.0.1:" + std::to_string(server.port) + "...\n";
  ASSERT_TRUE(server.process.waitForStderr(startLine));
  // The output is the start line alone, so overridden values draw neither a warning nor an error.
  EXPECT_EQ(server.process.stderrText(), startLine);
  EXPECT_TRUE(listensOn(server.process.pid(), server.port));
}

// The start line repeats the 0 it was given, not the port the system chose. The process must still
// be alive after 300 ms.
TEST(CommandLine, PortZeroLetsTheSystemChoose) {
  ServerProcess server(MORVANE_BINARY, {"--port", "0"});
  EXPECT_TRUE(server.waitForStderr("info: Starting server, listening on 127.0.0.1:0...\n"));
  EXPECT_FALSE(server.waitExit(std::chrono::milliseconds(300)).has_value());
}

TEST(CommandLine, PortInUseEndsWithAddressInUse) {
  // A socket of the test's own holds a port before the server is started on it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero from value-initialisation, so bind picks a free port, which getsockname
  // then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  ServerProcess server(MORVANE_BINARY, {"--port", port});
  auto status = server.waitExit();
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // The start line is written before listening fails, so it precedes the error and its trace.
  std::string expected = "info: Starting server, listening on 127.0.0.1:" + port +
                         "...\nerror: AddressInUse\n";
  std::string text = server.stderrText();
  EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
  EXPECT_NE(text.find("    at "), std::string::npos) << text;
}

}  // namespace
}  // namespace morvane
