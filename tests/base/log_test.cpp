#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "src/server/request.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

using test_support::StderrCapture;

std::string captured(const std::function<void()>& write) {
  StderrCapture capture;
  write();
  return capture.finish();
}

TEST(LogLine, LongLinesComeOutWhole) {
  std::string word(300, 'w');
  for (size_t len : {63u, 64u, 65u, 128u, 300u}) {
    Bytes piece(word.data(), len);
    EXPECT_EQ(captured([&] { logInfo("[{s}]", piece); }), "info: [" + word.substr(0, len) + "]\n");
    EXPECT_EQ(captured([&] { printPlain("{s}", piece); }), word.substr(0, len));
  }
}

// Each write of descriptor 2 arrives as its own message on a packet
// socket, which shows how a line was cut into writes.
std::vector<std::string> writesOf(const std::function<void()>& write) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
  int saved = ::dup(2);
  ::dup2(pair[0], 2);
  write();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pair[0]);
  std::vector<std::string> messages;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(pair[1], buffer, sizeof(buffer), 0)) > 0;) {
    messages.emplace_back(buffer, static_cast<size_t>(n));
  }
  ::close(pair[1]);
  return messages;
}

TEST(LogLine, LineThatFitsTheBufferIsOneWrite) {
  constexpr size_t kFits = LineWriter::kBufferSize;
  std::string text(kFits - 8, 'x');  // "error: " + text + "\n" fills the buffer exactly
  auto writes = writesOf([&] { logError("{s}", Bytes(text)); });
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), kFits);
  // An ordinary request's "Received: " line, longer than 64 bytes, is one write.
  auto received = writesOf([] {
    printPlain("Received: {any}\n", Request{Commands::ping, {}, RequestType::resp});
  });
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "Received: .{ .command = .ping, .arguments = {  }, .requestType = .resp }\n");
}

TEST(LogLine, LineLongerThanTheBufferComesOutInOrder) {
  std::string word(3 * LineWriter::kBufferSize + 5, 'w');
  auto writes = writesOf([&] { logInfo("<{s}>", Bytes(word)); });
  std::string joined;
  for (const std::string& w : writes) joined += w;
  EXPECT_EQ(joined, "info: <" + word + ">\n");
  EXPECT_GE(writes.size(), 2u);
}

TEST(LogLine, ClosedStandardErrorIsSilentlyIgnored) {
  int saved = ::dup(2);
  ::close(2);
  errno = 1234;
  logError("nobody reads this: {any}", Error::OutOfMemory);
  printPlain("{s}\n", std::string(200, 'z'));
  EXPECT_EQ(errno, 1234);  // a line leaves errno alone, even when it fails
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(captured([] { logInfo("after"); }), "info: after\n");
}

TEST(LogLine, VanishedPipeReaderAbandonsTheLine) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  int saved = ::dup(2);
  ::dup2(pipeFds[1], 2);
  logError("{s}", std::string(500, 'p'));  // returns although nothing can be written
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipeFds[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(captured([] { logInfo("still logging"); }), "info: still logging\n");
}

TEST(LogLine, LockIsRecursive) {
  std::string out = captured([] {
    StderrLock outer;
    logInfo("one");
    {
      StderrLock inner;
      printPlain("two\n");
    }
    logDebug("three");
  });
  EXPECT_EQ(out, "info: one\ntwo\ndebug: three\n");
}

// Lines longer than the buffer take several writes each; the lock keeps
// every line of every thread in one piece.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::string out = captured([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
        std::string body(150, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; i++) logInfo("{d} {s}", t, body);
      });
    }
    for (std::thread& th : threads) th.join();
  });
  auto lines = test_support::splitLines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 6u + 2u + 150u) << line;
    int t = line[6] - '0';
    EXPECT_EQ(line, "info: " + std::to_string(t) + " " + std::string(150, char('a' + t)));
  }
}

TEST(LogLine, UnexpectedErrnoWritesNumberAndStack) {
  Error e = Error::OutOfMemory;
  std::string out = captured([&] { e = unexpectedErrno(113); });
  EXPECT_EQ(e, Error::Unexpected);
  auto lines = test_support::splitLines(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "unexpected errno: 113");
  EXPECT_EQ(lines[1].rfind("    #0 ", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace morvane
