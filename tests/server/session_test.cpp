// Whole server sessions in-process: the server runs its loop on a thread
// of this test while clients talk to it over loopback.  A session ends
// the way the server's run can end normally: the next connection record
// cannot be allocated, so the accept is not armed again, and once every
// client has gone the loop has nothing left and returns.  Then the
// server is torn down and the allocator must hold nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/failing_allocator.h"
#include "src/server/connection.h"
#include "src/server/server.h"
#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::StderrCapture;

// Fails every allocation of a connection record once `stopAccepting` is
// set, which ends the server's accepting.
class SessionAllocator {
 public:
  explicit SessionAllocator(Allocator backing) : backing_(backing) {}
  Allocator allocator() { return Allocator{this, &kVTable}; }
  std::atomic<bool> stopAccepting{false};

 private:
  static void* allocFn(void* ctx, size_t len, size_t alignment) {
    auto* self = static_cast<SessionAllocator*>(ctx);
    if (self->stopAccepting && len == sizeof(Connection)) return nullptr;
    return self->backing_.rawAlloc(len, alignment);
  }
  static bool resizeFn(void* ctx, void* m, size_t o, size_t a, size_t n) {
    return static_cast<SessionAllocator*>(ctx)->backing_.rawResize(m, o, a, n);
  }
  static void* remapFn(void* ctx, void* m, size_t o, size_t a, size_t n) {
    return static_cast<SessionAllocator*>(ctx)->backing_.rawRemap(m, o, a, n);
  }
  static void freeFn(void* ctx, void* m, size_t l, size_t a) {
    static_cast<SessionAllocator*>(ctx)->backing_.rawFree(m, l, a);
  }
  static constexpr Allocator::VTable kVTable{allocFn, resizeFn, remapFn, freeFn};
  Allocator backing_;
};

struct Step {
  std::string request;
  std::string reply;
  // Other whole replies that are right when an earlier step failed for
  // lack of memory (a word or a trie that could not be stored).
  std::vector<std::string> alsoRight = {};
};

// Every request on its own connection: send, stop sending, read until the
// server closes.  That order makes each step finish before the next.
const std::vector<Step> kScript = {
    {"ping hello\r\n", "hello\n"},
    {testing::respRequest({"ping"}), "+pong\r\n"},
    {testing::respRequest({"set", "t", "apple"}), ""},
    {"set t banana\r\n", ""},
    {"set u x\r\n", ""},
    {testing::respRequest({"get", "t", "apple"}), "*1\r\n$1\r\nt\r\n",
     {"*1\r\n$1\r\nf\r\n", "-ERR trie not found\r\n"}},
    {"get nosuch x\r\n", "ERR trie not found\n"},
    {testing::respRequest({"get", "nosuch", "x"}), "-ERR trie not found\r\n"},
    {testing::respRequest({"tprefix", "t", ""}), testing::respArray({"banana", "apple"}),
     {testing::respArray({"banana"}), testing::respArray({"apple"}), "*0\r\n",
      "-ERR trie not found\r\n"}},
    {"tprefix t a\r\n", "apple\n", {"ERR trie not found\n"}},
    {"set t\r\n", "ERR wrong number of arguments for 'set' command\n"},
    {"*0\r\n", ""},
    {"*1\r\n$4\r\nping", ""},
    {"\r\n", ""},
};

struct SessionResult {
  bool initFailed = false;
  std::vector<std::string> replies;
  std::string log;
};

// Reads until the server closes, or gives up when the server has stopped
// accepting (that client is then never served).
std::string readReply(Client& client, StderrCapture& stderrCapture) {
  std::string out;
  for (int waited = 0; waited < 2000; waited++) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      std::string more = client.readToEnd(2s);
      return out + more;
    }
    if (stderrCapture.text().find("error: error, out of memory\n") != std::string::npos) break;
  }
  return out;
}

SessionResult runSession(Allocator base) {
  SessionResult result;
  StderrCapture stderrCapture;
  SessionAllocator session(base);
  uint16_t port = testing::pickFreePort();
  uint8_t loopback[4] = {127, 0, 0, 1};
  auto server = Server::init(session.allocator(), Address::initIp4(loopback, port));
  if (!server) {
    result.initFailed = true;
    return result;
  }
  Outcome<void> ran;
  std::thread loop([&] { ran = server->run(); });
  while (!testing::isListening(port)) std::this_thread::sleep_for(1ms);
  for (const Step& step : kScript) {
    Client client(port);
    client.send(step.request);
    client.shutdownWrite();
    result.replies.push_back(readReply(client, stderrCapture));
  }
  session.stopAccepting = true;
  Client last(port);
  EXPECT_TRUE(stderrCapture.waitFor("error: error, out of memory\n"));
  loop.join();
  EXPECT_TRUE(ran.has_value());
  server->deinit();
  result.log = stderrCapture.text();
  return result;
}

TEST(ServerSession, RunsToTheLoopsEndWithNothingHeld) {
  FailingAllocator counting(cAllocator(), FailingAllocator::kNever);
  SessionResult result = runSession(counting.allocator());
  ASSERT_FALSE(result.initFailed);
  ASSERT_EQ(result.replies.size(), kScript.size());
  for (size_t i = 0; i < kScript.size(); i++) {
    EXPECT_EQ(result.replies[i], kScript[i].reply) << "step " << i;
  }
  EXPECT_EQ(counting.allocations(), counting.deallocations());
  EXPECT_EQ(counting.allocatedBytes(), counting.freedBytes());
  EXPECT_NE(result.log.find("info: creating 't'\n"), std::string::npos);
}

bool logsAFailure(const std::string& log) {
  return log.find("OutOfMemory") != std::string::npos ||
         log.find("error: error, out of memory") != std::string::npos ||
         log.find("client sent invalid command: ping") != std::string::npos ||
         log.find("client sent invalid command: set") != std::string::npos ||
         log.find("client sent invalid command: get") != std::string::npos ||
         log.find("client sent invalid command: tprefix") != std::string::npos;
}

TEST(ServerSession, EveryAllocationFailureIsSurvivedWithoutLeak) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (size_t failAt = 0;; failAt++) {
    FailingAllocator failing(cAllocator(), failAt);
    SessionResult result = runSession(failing.allocator());
    EXPECT_EQ(failing.allocations(), failing.deallocations()) << "fail at " << failAt;
    EXPECT_EQ(failing.allocatedBytes(), failing.freedBytes()) << "fail at " << failAt;
    if (!failing.hasInducedFailure()) break;
    if (result.initFailed) continue;
    // A failed step sends its whole reply or nothing of it.
    bool errorReplyLost = false;
    for (size_t i = 0; i < result.replies.size(); i++) {
      const std::string& got = result.replies[i];
      const Step& step = kScript[i];
      bool whole = got == step.reply || got.empty() ||
                   std::find(step.alsoRight.begin(), step.alsoRight.end(), got) != step.alsoRight.end();
      EXPECT_TRUE(whole) << "fail at " << failAt << " step " << i << ": " << got;
      if (got.empty() && kScript[i].reply.find("ERR") != std::string::npos) errorReplyLost = true;
    }
    // Error replies that cannot be prepared are dropped silently; every
    // other failure leaves its line.
    EXPECT_TRUE(logsAFailure(result.log) || errorReplyLost) << "fail at " << failAt;
  }
}

}  // namespace
}  // namespace morvane
