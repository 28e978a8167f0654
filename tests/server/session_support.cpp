#include "tests/server/session_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "src/server/connection.h"
#include "src/server/server.h"
#include "tests/server/failure_lines.h"
#include "tests/server/server_thread.h"
#include "tests/support/allocator_wrapper.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/server_process.h"
#include "tests/support/stderr_capture.h"

namespace morvane::session {
namespace {

using namespace std::chrono_literals;
using test_support::Client;
using test_support::StderrCapture;

// Fails every allocation of a connection record once `stopAccepting` is
// set, which ends the server's accepting.
class SessionAllocator : public test_support::AllocatorWrapper<SessionAllocator> {
 public:
  using AllocatorWrapper::AllocatorWrapper;
  std::atomic<bool> stopAccepting{false};

  void* alloc(size_t len, size_t alignment) {
    if (stopAccepting && len == sizeof(Connection)) return nullptr;
    return backing_.rawAlloc(len, alignment);
  }
};

// Reads until the server closes, or gives up once the server has stopped
// accepting: from then on no new client is ever served.
std::string readReply(Client& client, StderrCapture& stderrCapture) {
  for (int waited = 0; waited < 2000; waited++) {
    if (stderrCapture.text().find("error: error, out of memory\n") != std::string::npos) break;
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) return client.readToEnd(2s);
  }
  return "";
}

}  // namespace

SessionResult runSession(Allocator base, const std::vector<Step>& script) {
  SessionResult result;
  StderrCapture stderrCapture;
  SessionAllocator session(base);
  test_support::ServerThread running;
  if (!running.start(session.allocator())) {
    result.initFailed = true;
    return result;
  }
  const uint16_t port = running.port;
  for (const Step& step : script) {
    Client client(port);
    client.send(step.request);
    client.shutdownWrite();
    result.replies.push_back(readReply(client, stderrCapture));
  }
  session.stopAccepting = true;
  Client last(port);
  EXPECT_TRUE(stderrCapture.waitFor("error: error, out of memory\n"));
  running.join();
  // Accepting stopped for lack of memory: that is how the run ended.
  EXPECT_EQ(running.ran, std::unexpected(Error::OutOfMemory));
  running.server->deinit();
  result.log = stderrCapture.text();
  return result;
}

bool logsAFailure(const std::string& log) {
  return log.find("OutOfMemory") != std::string::npos ||
         log.find("error: error, out of memory") != std::string::npos ||
         log.find("client sent invalid command: ping") != std::string::npos ||
         log.find("client sent invalid command: set") != std::string::npos ||
         log.find("client sent invalid command: get") != std::string::npos ||
         log.find("client sent invalid command: tprefix") != std::string::npos;
}

std::set<std::string> expectEveryAllocationFailureSurvived(const std::vector<Step>& script) {
  std::set<std::string> seen;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (size_t failAt = 0;; failAt++) {
    test_support::CheckingAllocator checking;
    FailingAllocator failing(checking.allocator(), failAt);
    SessionResult result = runSession(failing.allocator(), script);
    EXPECT_TRUE(checking.clean()) << "fail at " << failAt << "\n" << checking.report();
    checkErrorLines(result.log, seen);
    if (!failing.hasInducedFailure()) break;
    if (result.initFailed) continue;
    // A failed step sends its whole reply or nothing of it.
    bool errorReplyLost = false;
    for (size_t i = 0; i < result.replies.size(); i++) {
      const std::string& got = result.replies[i];
      const Step& step = script[i];
      bool whole = got == step.reply || got.empty() ||
                   std::find(step.alsoRight.begin(), step.alsoRight.end(), got) != step.alsoRight.end();
      EXPECT_TRUE(whole) << "fail at " << failAt << " step " << i << ": " << got;
      if (got.empty() && script[i].reply.find("ERR") != std::string::npos) errorReplyLost = true;
    }
    // Error replies that cannot be prepared are dropped silently; every
    // other failure leaves its line.
    EXPECT_TRUE(logsAFailure(result.log) || errorReplyLost) << "fail at " << failAt;
  }
  return seen;
}

}  // namespace morvane::session
