// main's end steps, run on main's own code: main.cpp is compiled into
// this test under another name, over an allocator the test controls (a
// `GeneralPurposeAllocator` that may hold a block main never made, or
// refuse the connection record so that the run ends).  Each case runs in
// a child process, since the leak check ends a faulty one with an abort.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/gpa.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/process.h"
#include "src/main/command_line.h"
#include "src/server/connection.h"
#include "src/server/server.h"
#include "tests/support/allocator_wrapper.h"
#include "tests/support/server_process.h"

namespace morvane {

// The allocator main creates, as this test wants it.
class MainsAllocator : public GeneralPurposeAllocator {
 public:
  enum class Mode { asItIs, holdsABlock, refusesConnections };
  static inline Mode mode = Mode::asItIs;

  MainsAllocator() {
    if (mode == Mode::holdsABlock) GeneralPurposeAllocator::allocator().rawAlloc(24, 8);
  }

  Allocator allocator() {
    if (mode != Mode::refusesConnections) return GeneralPurposeAllocator::allocator();
    return refusing_.allocator();
  }

 private:
  // The allocator itself, failing every allocation of a connection record.
  struct RefusingConnections : test_support::AllocatorWrapper<RefusingConnections> {
    using AllocatorWrapper::AllocatorWrapper;
    void* alloc(size_t len, size_t alignment) {
      if (len == sizeof(Connection)) return nullptr;
      return backing_.rawAlloc(len, alignment);
    }
  };
  RefusingConnections refusing_{GeneralPurposeAllocator::allocator()};
};

}  // namespace morvane

#define GeneralPurposeAllocator MainsAllocator
#define main programMain
#include "src/main/main.cpp"
#undef main
#undef GeneralPurposeAllocator

namespace morvane {
namespace {

struct Ending {
  int status = 0;  // the exit status, or -signal
  std::string stderrText;
};

// Runs main's code with `args` in a child process; `whileRunning` runs
// here meanwhile, given the child (a client, for instance).  A child that
// has not ended within seconds is killed, so that the test fails instead
// of waiting for it.
Ending runMain(MainsAllocator::Mode mode, std::vector<std::string> args,
               const std::function<void(pid_t)>& whileRunning = [](pid_t) {}) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  args.insert(args.begin(), "morvane");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::dup2(out[1], 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    MainsAllocator::mode = mode;
    ::_exit(programMain(static_cast<int>(args.size()), argv.data()));
  }
  ::close(out[1]);
  whileRunning(child);
  Ending ending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "main's run did not end; its standard error so far:\n"
                    << ending.stderrText;
      ::kill(child, SIGKILL);
      break;
    }
    ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    ending.stderrText.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return ending;
}

// A block still held when main ends is a fault: the leak check names it
// and the process aborts, on the quickest way out too.
TEST(MainEndSteps, LeakCheckFindsABlockStillHeld) {
  Ending ending = runMain(MainsAllocator::Mode::holdsABlock, {"--port"});
  EXPECT_EQ(ending.status, -SIGABRT) << ending.stderrText;
  EXPECT_NE(ending.stderrText.find("error(gpa): leaked block at 0x"), std::string::npos)
      << ending.stderrText;
  EXPECT_NE(ending.stderrText.find("blocks still held at exit"), std::string::npos)
      << ending.stderrText;
}

TEST(MainEndSteps, NothingHeldEndsQuietly) {
  Ending ending = runMain(MainsAllocator::Mode::asItIs, {"--port"});
  EXPECT_EQ(ending.stderrText, "No value after '--port' argument. Exiting\n ");
}

// The run ends when the accept cannot get a connection record: the first
// client is refused, nothing else is pending, and main ends the way a
// run that failed does: its end steps find nothing held, then the error
// line with the places the error came through, and status 1.  The end
// line of a clean run is not written.  When the port picked first was
// taken (here by a socket the test holds, bound only: the child inherits
// it), main runs again on another.
class MainEndStepsOnAPickedPort : public ::testing::TestWithParam<bool> {};

TEST_P(MainEndStepsOnAPickedPort, RunThatStopsAcceptingEndsWithOutOfMemory) {
  test_support::HeldPort taken(false);
  if (GetParam()) {
    ASSERT_NE(taken.port(), 0);
    test_support::pickTheseNext({taken.port()});
  }
  uint16_t port = 0;
  Ending ending;
  // On another port when the one picked was taken before main bound it.
  for (int attempt = 1; attempt <= test_support::kPortAttempts; attempt++) {
    port = test_support::pickFreePort();
    ending = runMain(MainsAllocator::Mode::refusesConnections, {"--port", std::to_string(port)},
                     [port](pid_t child) {
                       if (!test_support::waitUntilListening(child, port)) return;
                       test_support::Client refused(port);
                       EXPECT_TRUE(refused.connected());
                     });
    if (!test_support::lostItsPort(ending.status, ending.stderrText)) break;
  }
  EXPECT_EQ(ending.status, 1) << ending.stderrText;
  const std::string expected = "info: Starting server, listening on 127.0.0.1:" +
                               std::to_string(port) +
                               "...\n"
                               "info: Accepted new client\n"
                               "error: error, out of memory\n"
                               "error: OutOfMemory\n"
                               "    at ";
  EXPECT_EQ(ending.stderrText.substr(0, expected.size()), expected);
  EXPECT_EQ(ending.stderrText.find("Event loop done"), std::string::npos);
  EXPECT_NE(port, taken.port());
}

INSTANTIATE_TEST_SUITE_P(MainEndSteps, MainEndStepsOnAPickedPort, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FirstPortTaken" : "FirstPortFree");
                         });

}  // namespace
}  // namespace morvane
