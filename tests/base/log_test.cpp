#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <utility>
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

// Lengths around the edge of the writer's buffer: "info: [" and "]\n" add
// nine bytes, so 503 fills it exactly and 504 makes the line overflow it.
TEST(LogLine, LongLinesComeOutWhole) {
  constexpr size_t kEdge = LineWriter::kBufferSize - 9;
  std::string word(3 * LineWriter::kBufferSize, 'w');
  for (size_t len : {size_t{63}, size_t{300}, kEdge - 1, kEdge, kEdge + 1, word.size()}) {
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

// Standard error on a regular file at its size limit: every write there
// fails (EFBIG) and raises SIGXFSZ in the writing thread before the write
// returns.  The handler counts the failed writes and, while `clearAfter`
// is above zero, lifts the limit after that many, so that the next write
// succeeds: a failure that clears.
struct FileSizeLimit {
  static inline volatile sig_atomic_t failures = 0;
  static inline volatile sig_atomic_t clearAfter = 0;
  static inline rlim_t hardLimit = RLIM_INFINITY;

  static void onSignal(int) {
    failures = failures + 1;
    if (clearAfter > 0 && failures == clearAfter) {
      rlimit lifted{hardLimit, hardLimit};
      ::setrlimit(RLIMIT_FSIZE, &lifted);
    }
  }
};

// Writes `line` with descriptor 2 on an empty file whose size limit is
// 0 until the handler lifts it after `clearAfter` failed writes (never
// when 0); gives what reached the file and the number of failed writes.
std::pair<std::string, int> writeAtTheSizeLimit(const std::function<void()>& line,
                                                int clearAfter) {
  char path[] = "/tmp/morvane-log-test-XXXXXX";
  int file = ::mkstemp(path);
  EXPECT_GE(file, 0);
  ::unlink(path);
  struct sigaction count {}, previous {};
  count.sa_handler = FileSizeLimit::onSignal;
  ::sigaction(SIGXFSZ, &count, &previous);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  FileSizeLimit::failures = 0;
  FileSizeLimit::clearAfter = clearAfter;
  FileSizeLimit::hardLimit = before.rlim_max;
  int saved = ::dup(2);
  ::dup2(file, 2);
  rlimit full{0, before.rlim_max};
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  line();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::dup2(saved, 2);
  ::close(saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  std::string written(4096, '\0');
  ssize_t n = ::pread(file, written.data(), written.size(), 0);
  written.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ::close(file);
  return {written, FileSizeLimit::failures};
}

// A failed write is tried once more: a failure that has cleared by then
// costs the line nothing; one that has not abandons the line after that
// second try, without trying the rest of the line's pieces.
TEST(LogLine, AFailedWriteIsTriedOnceMore) {
  const std::string longText(3 * LineWriter::kBufferSize, 'q');
  const std::function<void()> shortLine = [] { logError("{s}", Bytes("kept")); };
  const std::function<void()> longLine = [&] { logInfo("<{s}>", Bytes(longText)); };
  struct Row {
    const char* name;
    const std::function<void()>& line;
    int clearAfter;
    std::string written;
    int failedWrites;
  };
  const Row rows[] = {
      {"a short line, the failure clears", shortLine, 1, "error: kept\n", 1},
      {"a long line, the failure clears", longLine, 1, "info: <" + longText + ">\n", 1},
      {"a short line, the failure stays", shortLine, 0, "", 2},
      {"a long line, the failure stays", longLine, 0, "", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [written, failedWrites] = writeAtTheSizeLimit(row.line, row.clearAfter);
    EXPECT_EQ(written, row.written);
    EXPECT_EQ(failedWrites, row.failedWrites);
  }
  EXPECT_EQ(captured([] { logInfo("after"); }), "info: after\n");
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

// Each line is longer than the writer's buffer, so it takes several
// writes; the lock keeps every line of every thread in one piece.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  constexpr size_t kBody = 2 * LineWriter::kBufferSize + 150;
  std::string out = captured([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
        std::string body(kBody, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; i++) logInfo("{d} {s}", t, body);
      });
    }
    for (std::thread& th : threads) th.join();
  });
  auto lines = test_support::splitLines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 6u + 2u + kBody) << line;
    int t = line[6] - '0';
    EXPECT_EQ(line, "info: " + std::to_string(t) + " " + std::string(kBody, char('a' + t)));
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
