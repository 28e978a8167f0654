// The server under a small stack: a prefix search must not depend on a
// large one, however deep the words it walks.  The server raises its soft
// stack limit at start, but never beyond the hard limit, so the test sets
// both before the binary runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;
using namespace std::chrono_literals;

namespace {

// The real binary with its stack limited to `bytes`, hard and soft (set
// by prlimit, which then executes the binary in its place, so that the
// process that listens is the one started).
RunningServer stackLimitedServer(size_t bytes) {
  return RunningServer("/usr/bin/prlimit", [bytes](uint16_t port) {
    return std::vector<std::string>{"--stack=" + std::to_string(bytes), MORVANE_BINARY, "--port",
                                    std::to_string(port)};
  });
}

// Stores `word` in trie "t" and waits until the server has handled it (a
// set has no reply, and a request sent before would share its receive).
void store(RunningServer& server, Client& client, const std::string& word, size_t count) {
  client.send(respRequest({"set", "t", word}));
  ASSERT_TRUE(server.process.waitForStderr("debug: Got command: '.set'", count));
}

TEST(SmallStack, PrefixSearchAnswersUnderA192KiBStack) {
  RunningServer server = stackLimitedServer(192 * 1024);
  Client client(server.port);
  ASSERT_TRUE(client.connected());
  // About as long as one receive can carry with the rest of its request.
  std::string deep(8000, ' ');
  for (size_t i = 0; i < deep.size(); i++) deep[i] = static_cast<char>('a' + i * 7 % 26);
  size_t stored = 0;
  for (const std::string& word : {std::string("tea"), std::string("ten"), deep}) {
    store(server, client, word, ++stored);
  }

  const struct {
    std::string prefix;
    std::string reply;
  } searches[] = {
      {"te", respArray({"tea", "ten"})},
      {"t", respArray({"tea", "ten"})},
      {deep.substr(0, 2), respArray({deep})},
      {"x", respArray({})},
  };
  for (const auto& search : searches) {
    client.send(respRequest({"tprefix", "t", search.prefix}));
    const std::string got = client.readExactly(search.reply.size());
    // Compared whole; the message shows only the head of a long reply.
    EXPECT_TRUE(got == search.reply) << "prefix of " << search.prefix.size() << " bytes: got "
                                     << got.size() << " bytes \"" << got.substr(0, 40) << "\"";
  }
  EXPECT_FALSE(server.process.waitExit(0ms).has_value());
}

}  // namespace
}  // namespace morvane
