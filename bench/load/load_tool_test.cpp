// The load tool with the real server and as a program: loads into tries
// that the load itself creates, the time it reports when it cannot start,
// its command line's usage errors and defaults, what it prints when no
// server listens or its word file cannot be read, and its progress lines
// on a terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/load/closed_loop.h"
#include "bench/load/options.h"
#include "bench/load/tool_run.h"
#include "bench/load/word_loader.h"
#include "tests/support/server_process.h"

namespace morvane::load {
namespace {

using morvane::test_support::RunningServer;
using morvane::test_support::ServerProcess;

// A word file that removes itself.
class WordFile {
 public:
  explicit WordFile(const std::string& text) {
    char path[] = "/tmp/morvane-load-tool-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = path;
  }
  ~WordFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The get that confirms the first word can reach the server before the set
// that creates the trie, and then finds no trie yet; that must not stop the
// load.  Each run loads into a trie of its own, so every run has that race.
TEST(WordLoaderWithTheServer, EveryLoadIntoANewTrieStoresEveryWord) {
  RunningServer server(MORVANE_BINARY);
  WordFile words("apple\napricot\n");
  for (int run = 0; run < 1000; ++run) {
    WordLoadOptions o;
    o.port = server.port;
    o.file = words.path();
    o.trie = "new" + std::to_string(run);
    WordLoadReport r = loadWordsIntoMorvane(o);
    ASSERT_TRUE(r.ok) << "run " << run << ": " << r.failure;
    ASSERT_EQ(r.words, 2) << "run " << run;
  }
}

// A load that cannot start reports the few moments it ran, not the time
// since some older clock origin.
TEST(WordLoaderWithTheServer, ALoadThatCannotStartReportsItsOwnShortRun) {
  RunningServer server(MORVANE_BINARY);
  WordFile words("apple\n");
  test_support::HeldPort refusing(/*listening=*/false);
  ASSERT_NE(refusing.port(), 0) << "cannot bind a loopback socket";
  struct Case {
    std::string file;
    int port;
    const char* failure;
  };
  const Case cases[] = {
      {"/nonexistent/words", server.port,
       "cannot open /nonexistent/words: No such file or directory"},
      {words.path(), refusing.port(), "connect"},
  };
  for (const Case& c : cases) {
    WordLoadOptions o;
    o.port = c.port;
    o.file = c.file;
    WordLoadReport r = loadWordsIntoMorvane(o);
    EXPECT_FALSE(r.ok) << c.failure;
    EXPECT_THAT(r.failure, ::testing::HasSubstr(c.failure));
    EXPECT_GE(r.seconds, 0.0) << c.failure;
    EXPECT_LT(r.seconds, 6.0) << c.failure;
  }
}

struct UsageCase {
  std::vector<std::string> args;
  std::string firstLine;
};

TEST(LoadToolCommandLine, AUsageErrorNamesItsCauseAndEndsWithStatusTwo) {
  const UsageCase cases[] = {
      {{"--bogus"}, "morvane-load: unknown option --bogus\n"},
      {{"--bogus", "7", "--", "ping"}, "morvane-load: unknown option --bogus\n"},
      {{"-x"}, "morvane-load: unknown option -x\n"},
      {{"ping"}, "morvane-load: unexpected argument ping\n"},
      {{"--port"}, "morvane-load: no value after --port\n"},
      {{"--port", "65536", "--", "ping"}, "morvane-load: bad value for --port: 65536\n"},
      {{"-c", "0", "--", "ping"}, "morvane-load: bad value for -c: 0\n"},
      {{"--duration-cap", "never", "--", "ping"},
       "morvane-load: bad value for --duration-cap: never\n"},
      {{}, "morvane-load: no command: give it after --\n"},
      {{"--"}, "morvane-load: no command after --\n"},
      {{"--load-words", "w", "--", "ping"}, "morvane-load: a word load takes no command\n"},
      {{"--load-words", "w", "--", "set", "w", "x"}, "morvane-load: a word load takes no command\n"},
      // The server reads the command word in any ASCII case; set never
      // replies, so such a run could only wait for its time cap.
      {{"--", "set", "words", "car"},
       "morvane-load: set has no reply, so a closed loop of it could only wait for the time cap;"
       " load words with --load-words\n"},
      {{"-c", "4", "--duration-cap", "600", "--", "SET", "words", "car"},
       "morvane-load: SET has no reply, so a closed loop of it could only wait for the time cap;"
       " load words with --load-words\n"},
      {{"--", "Set"},
       "morvane-load: Set has no reply, so a closed loop of it could only wait for the time cap;"
       " load words with --load-words\n"},
      {{"--", "se\\x74", "words", "car"},
       "morvane-load: set has no reply, so a closed loop of it could only wait for the time cap;"
       " load words with --load-words\n"},
  };
  for (const UsageCase& c : cases) {
    ServerProcess tool(MORVANE_LOAD_BINARY, c.args);
    auto status = tool.waitExit();
    ASSERT_TRUE(status.has_value()) << c.firstLine;
    EXPECT_EQ(*status, 2) << c.firstLine;
    std::string text = tool.stderrText();
    EXPECT_EQ(text.substr(0, c.firstLine.size()), c.firstLine);
    EXPECT_EQ(text.substr(c.firstLine.size()), kUsage) << c.firstLine;
  }
}

// Only the command word set itself is refused.
TEST(LoadToolCommandLine, TakesAClosedLoopOfAnyOtherCommand) {
  for (const char* command : {"get", "ping", "se", "sets", "setx", "xset", "tprefix"}) {
    std::vector<std::string> args = {"morvane-load", "--", command, "words", "car"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    CommandLine line;
    std::string why;
    EXPECT_TRUE(parseCommandLine(static_cast<int>(argv.size()), argv.data(), line, why))
        << command << ": " << why;
    EXPECT_EQ(line.mode, CommandLine::Mode::closedLoop) << command;
  }
}

TEST(LoadToolCommandLine, HelpShowsEveryDefault) {
  const LoadOptions load;
  const WordLoadOptions words;
  const std::string shown[] = {
      "--host " + load.host,
      "--port " + std::to_string(load.port),
      "-c " + std::to_string(load.connections),
      "-t " + std::to_string(load.threads),
      "-n " + std::to_string(load.requests),
      "--duration-cap " + std::to_string(static_cast<int>(load.durationCap)),
      std::to_string(static_cast<int>(words.durationCap)) + " when loading words",
      "--trie " + words.trie,
      "--zset " + words.zsetKey,
      "--set " + words.setKey,
  };
  std::string usage = kUsage;
  for (const std::string& text : shown) EXPECT_THAT(usage, ::testing::HasSubstr(text));
  EXPECT_EQ(words.host, load.host);
  EXPECT_EQ(words.port, load.port);
}

// With no server, a run cannot begin: standard output stays empty, and
// standard error holds the one reason, whatever the mode.
TEST(LoadToolWithoutServer, PrintsTheConnectErrorAndNothingElse) {
  WordFile words("apple\n");
  test_support::HeldPort refusing(/*listening=*/false);
  ASSERT_NE(refusing.port(), 0) << "cannot bind a loopback socket";
  const std::string port = std::to_string(refusing.port());
  const std::vector<std::string> runs[] = {
      {"--port", port, "-c", "3", "-t", "2", "--", "ping"},
      {"--port", port, "--load-words", words.path()},
      {"--port", port, "--redis-load-words", words.path()},
  };
  for (const auto& args : runs) {
    ToolRun tool(MORVANE_LOAD_BINARY, args, ToolStderr::file);
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.wait(), 1) << args[2];
    EXPECT_EQ(tool.out(), "") << args[2];
    EXPECT_EQ(tool.err(), "morvane-load: connect to 127.0.0.1:" + port + ": Connection refused\n")
        << args[2];
  }
}

// When only some connections open, the run goes on with them, and one
// line says how many did not and why.  A low descriptor limit makes the
// later connections fail.
TEST(LoadToolWithoutServer, RunsWithTheConnectionsThatOpenedAndSaysHowManyDidNot) {
#ifdef MORVANE_SANITIZE
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors (a pipe to probe memory),"
                  " and report false faults in a process that has none left";
#endif
  RunningServer server(MORVANE_BINARY);
  ToolRun tool(MORVANE_LOAD_BINARY,
               {"--port", std::to_string(server.port), "-c", "40", "-n", "400", "--", "ping"},
               ToolStderr::file, 24);
  ASSERT_TRUE(tool.started());
  EXPECT_EQ(tool.wait(), 1);  // the connections not opened count as errors
  const std::string err = tool.err();
  std::smatch notOpened;
  ASSERT_TRUE(std::regex_match(err, notOpened,
                               std::regex("morvane-load: ([0-9]+) of 40 connections not opened: .+\n")))
      << err;
  EXPECT_THAT(tool.out(), ::testing::HasSubstr("result requests=400 "));
  // Every ping is answered: the errors are those connections, exactly.
  EXPECT_THAT(tool.out(), ::testing::HasSubstr(" errors=" + notOpened[1].str() + " ")) << tool.out();
}

// A directory that removes itself; it is left empty.
class EmptyDirectory {
 public:
  EmptyDirectory() {
    char path[] = "/tmp/morvane-load-dir-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~EmptyDirectory() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A word file that cannot be read to its end is not a word file: the load
// does not begin, standard output stays empty, and standard error holds
// one line with the file and the reason, in the form of a file that
// cannot be opened, whichever server the load was meant for.  A server
// listens, so a load of no words could pass for a whole one.
TEST(LoadToolWordFile, AFileThatCannotBeReadIsAnErrorThatNamesItAndWhy) {
  RunningServer server(MORVANE_BINARY);
  EmptyDirectory directory;
  ASSERT_FALSE(directory.path().empty()) << "cannot make a directory";
  struct Case {
    std::string file;
    std::string line;
  };
  const Case cases[] = {
      {"/nonexistent/words",
       "morvane-load: cannot open /nonexistent/words: No such file or directory\n"},
      {directory.path(), "morvane-load: cannot read " + directory.path() + ": Is a directory\n"},
      // The tool's own memory, read from address 0, which is never mapped.
      {"/proc/self/mem", "morvane-load: cannot read /proc/self/mem: Input/output error\n"},
  };
  for (const char* mode : {"--load-words", "--redis-load-words"}) {
    for (const Case& c : cases) {
      ToolRun tool(MORVANE_LOAD_BINARY, {"--port", std::to_string(server.port), mode, c.file},
                   ToolStderr::file);
      ASSERT_TRUE(tool.started());
      EXPECT_EQ(tool.wait(), 1) << mode << " " << c.file;
      EXPECT_EQ(tool.out(), "") << mode << " " << c.file;
      EXPECT_EQ(tool.err(), c.line) << mode << " " << c.file;
    }
  }
}

// A pseudo-terminal as a word file: the tool opens its far end by name,
// the test writes words at the near end, and closing the near end hangs
// the far end up, so that a read waiting there fails (EIO).  The far end
// is raw: bytes pass as written, with no echo and no line editing.
class TerminalWordFile {
 public:
  TerminalWordFile() {
    near_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    termios mode{};
    if (near_ < 0 || grantpt(near_) != 0 || unlockpt(near_) != 0 ||
        ptsname_r(near_, name, sizeof name) != 0 ||
        (far_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || tcgetattr(far_, &mode) != 0) {
      return;
    }
    cfmakeraw(&mode);
    if (tcsetattr(far_, TCSANOW, &mode) == 0) path_ = name;
  }
  ~TerminalWordFile() { hangUp(); }
  TerminalWordFile(const TerminalWordFile&) = delete;
  TerminalWordFile& operator=(const TerminalWordFile&) = delete;

  // Empty when no pseudo-terminal could be had.
  const std::string& path() const { return path_; }
  bool write(const std::string& text) {
    return ::write(near_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void hangUp() {
    for (int* fd : {&far_, &near_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  int near_ = -1;
  int far_ = -1;
  std::string path_;
};

// Whether process `pid` sleeps in a read of `path`: its system call
// (/proc/PID/syscall: the call's number, then its arguments), the file
// that the call's descriptor names, and its state (/proc/PID/stat).
bool sleepsReading(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream call(proc + "/syscall");
  long number = -1;
  std::string descriptor;
  if (!(call >> number >> descriptor) || number != SYS_read) return false;
  std::string fdPath = proc + "/fd/" + std::to_string(std::stol(descriptor, nullptr, 16));
  char target[256];
  ssize_t length = readlink(fdPath.c_str(), target, sizeof target);
  if (length < 0 || std::string(target, static_cast<std::size_t>(length)) != path) return false;
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && line.compare(nameEnd, 3, ") S") == 0;
}

// A read that fails after some lines ends the run as one at the start
// does: the words before it are not loaded as if they were the whole file.
TEST(LoadToolWordFile, AReadThatFailsAfterSomeLinesIsAnErrorToo) {
  std::ifstream ownCall("/proc/self/syscall");
  long number = -1;
  if (!(ownCall >> number)) GTEST_SKIP() << "no /proc/PID/syscall to see a process wait in a read";
  TerminalWordFile words;
  if (words.path().empty()) GTEST_SKIP() << "no pseudo-terminal to be had";
  ASSERT_TRUE(words.write("apple\napricot\n"));
  RunningServer server(MORVANE_BINARY);
  ToolRun tool(MORVANE_LOAD_BINARY,
               {"--port", std::to_string(server.port), "--load-words", words.path()}, ToolStderr::file);
  ASSERT_TRUE(tool.started());
  // The tool has read both lines once it waits for more; twice in a row
  // rules out a read caught on its way out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int seen = 0;
  while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
    seen = sleepsReading(tool.pid(), words.path()) ? seen + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(seen, 2) << "the tool never waited for more of its word file";
  words.hangUp();
  EXPECT_EQ(tool.wait(), 1);
  EXPECT_EQ(tool.out(), "");
  EXPECT_EQ(tool.err(), "morvane-load: cannot read " + words.path() + ": Input/output error\n");
}

std::string progressLine(const std::string& unit) {
  return "morvane-load: [0-9]+ " + unit + " done, [0-9]+\\.[0-9] " + unit + "/s\r\n";
}

// Progress lines reach standard error when it is a terminal, never
// standard output, and never a standard error that is not a terminal.
// Each run lasts a few seconds, as the first line waits two.
TEST(LoadToolProgress, GoesToAStandardErrorThatIsATerminalOnly) {
  RunningServer server(MORVANE_BINARY);
  const std::string port = std::to_string(server.port);
  std::string lines;
  for (int i = 0; i < 200000; ++i) lines += "w" + std::to_string(i) + "\n";
  WordFile words(lines);
  const std::vector<std::string> loop = {"--port", port, "-c", "2", "-n", "1000000000",
                                         "--duration-cap", "2.6", "--", "ping"};
  ToolRun looping(MORVANE_LOAD_BINARY, loop, ToolStderr::terminal);
  if (!looping.started()) GTEST_SKIP() << "no pseudo-terminal to be had";
  ToolRun loopingToFile(MORVANE_LOAD_BINARY, loop, ToolStderr::file);
  // A word load too long for its time cap stops there, after its progress
  // lines.
  ToolRun loading(MORVANE_LOAD_BINARY,
                  {"--port", port, "--load-words", words.path(), "--duration-cap", "2.6"},
                  ToolStderr::terminal);
  ASSERT_TRUE(loopingToFile.started());
  ASSERT_TRUE(loading.started());

  EXPECT_EQ(looping.wait(), 0);
  EXPECT_TRUE(std::regex_match(looping.err(), std::regex("(" + progressLine("requests") + ")+")))
      << looping.err();
  EXPECT_THAT(looping.out(), ::testing::HasSubstr("result requests="));
  EXPECT_THAT(looping.out(), ::testing::Not(::testing::HasSubstr("morvane-load:")));

  EXPECT_EQ(loopingToFile.wait(), 0);
  EXPECT_EQ(loopingToFile.err(), "");

  EXPECT_EQ(loading.wait(), 1);
  const std::string stopped =
      "morvane-load: load stopped: word [0-9]+ \"w[0-9]+\": time cap reached\r\n";
  EXPECT_TRUE(std::regex_match(loading.err(), std::regex("(" + progressLine("words") + ")+" + stopped)))
      << loading.err();
  EXPECT_THAT(loading.out(), ::testing::HasSubstr("load words="));
  EXPECT_THAT(loading.out(), ::testing::Not(::testing::HasSubstr("morvane-load:")));
}

}  // namespace
}  // namespace morvane::load
