/*
 * Drives the soak that soak_driver.h describes, against a running server: runSoak first loads trie
 * "big", then builds one SoakClient per plan client and runs each third on one thread per client.
 * A SoakClient keeps its own connection, RNG, words and count of stored words, and each step picks
 * the next request from that state alone. Every step checks its reply through request, linesReply,
 * simpleReply, errorReply or wordsOfReply, which give the bytes of either form. Between thirds the
 * driver records descriptors and resident bytes, and expectSoakHeld turns the finished report into
 * GoogleTest expectations.
 */
#include "tests/e2e/soak_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "tests/support/bytes_text.h"
#include "tests/support/resp_text.h"

namespace morvane::test_support {
namespace {

// ---- request and reply bytes in either form ----

std::string request(const std::vector<std::string>& parts, bool resp) {
  // Inline form joins the parts with single spaces and ends with CRLF, so {"get","t","x"} becomes
  // "get t x\r\n".
  if (resp) return respRequest(parts);
  std::string line;
  for (const std::string& p : parts) line += (line.empty() ? "" : " ") + p;
  return line + "\r\n";
}

std::string simpleReply(const std::string& text, bool resp) {
  return resp ? "+" + text + "\r\n" : text + "\n";
}

std::string linesReply(const std::vector<std::string>& lines, bool resp) {
  return resp ? respArray(lines) : inlineLines(lines);
}

std::string errorReply(const std::string& message, bool resp) {
  return resp ? "-ERR " + message + "\r\n" : "ERR " + message + "\n";
}

// The decimal number after `mark` in a RESP header line like "*12".
std::optional<size_t> numberAfter(char mark, const std::string& line) {
  size_t value = 0;
  if (line.size() < 2 || line[0] != mark) return std::nullopt;
  auto [end, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), value);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

// The words of a whole reply of `tprefix`, in the order they came, or
// nothing when the bytes are not such a reply.
std::optional<std::vector<std::string>> wordsOfReply(const std::string& reply, bool resp) {
  std::vector<std::string> words;
  size_t at = 0;
  // Reads the next line from `at` and moves `at` past its terminator; gives nothing when no
  // terminator is left.
  auto line = [&]() -> std::optional<std::string> {
    size_t end = reply.find(resp ? "\r\n" : "\n", at);
    if (end == std::string::npos) return std::nullopt;
    std::string text = reply.substr(at, end - at);
    at = end + (resp ? 2 : 1);
    return text;
  };
  if (!resp) {
    // A non-empty inline reply must end in a newline, so each call to line() in the loop below
    // finds one and dereferencing it is sound; an empty reply gives no words.
    if (!reply.empty() && reply.back() != '\n') return std::nullopt;
    while (at < reply.size()) words.push_back(*line());
    return words;
  }
  auto header = line();
  auto count = header ? numberAfter('*', *header) : std::nullopt;
  if (!count) return std::nullopt;
  for (size_t i = 0; i < *count; i++) {
    auto length = line();
    auto n = length ? numberAfter('$', *length) : std::nullopt;
    if (!n) return std::nullopt;
    // Example: "*1\r\n$3\r\ntea\r\n" has at 8 after "$3"; 8+3+2 = 13 is the size and bytes 11..12
    // are CRLF, so "tea" is taken and at ends at 13.
    if (at + *n + 2 > reply.size() || reply.compare(at + *n, 2, "\r\n") != 0) return std::nullopt;
    words.push_back(reply.substr(at, *n));
    at += *n + 2;
  }
  // Trailing bytes after the counted words make the reply malformed.
  if (at != reply.size()) return std::nullopt;
  return words;
}

std::string setLine(const std::vector<std::string>& arguments) {
  std::string list = "{ ";
  for (size_t i = 0; i < arguments.size(); i++) {
    list += (i > 0 ? ", " : "") + byteList(arguments[i]);
  }
  // This is the exact debug line of one set, and its nonce argument makes it unique to this
  // client's request.
  return "debug: Got command: '.set', with args: " + list + " }\n";
}

// ---- one client's session ----

class SoakClient {
 public:
  SoakClient(RunningServer& server, const SoakPlan& plan, size_t index)
      : server_(server), plan_(plan), index_(index), rng_(static_cast<uint32_t>(9001 + index)),
        trie_("soak" + std::to_string(index % 5)), prefix_("c" + std::to_string(index) + "_"),
        resetting_(plan.resettingEvery > 0 && index % plan.resettingEvery == 0),
        conn_(std::make_unique<Client>(server.port)) {
    std::uniform_int_distribution<size_t> tail(0, 12);
    for (size_t k = 0; k < plan.wordsPerClient; k++) {
      // The number k keeps the words distinct; the random tail of 0 to 12 letters varies their
      // lengths.
      std::string word = prefix_ + std::to_string(k) + "_";
      for (size_t n = tail(rng_); n > 0; n--) word += static_cast<char>('a' + rng_() % 26);
      words_.push_back(word);
    }
    if (!conn_->connected()) fail("could not connect");
  }

  void runThird(size_t third) {
    for (size_t i = 0; i < plan_.requestsPerThird; i++) {
      step(third, i);
      requests++;
    }
    // Later thirds rely on every word being stored, since they only re-store and query.
    if (third == 0 && stored_ != words_.size()) fail("first third did not store every word");
  }

  const std::string& firstWord() const { return words_.front(); }

  size_t requests = 0;
  size_t resets = 0;
  size_t failureCount = 0;
  std::vector<std::string> failures;

 private:
  void step(size_t third, size_t i) {
    bool resp = rng_() % 2 == 0;
    // Warm-up abandons come before anything else, so a resetting client stores nothing in its
    // first warmUpResets steps.
    if (resetting_ && third == 0 && i < plan_.warmUpResets) return abandonBigReply(resp);
    // With resetPeriod 10 this abandons at steps 9, 19, 29 of each third.
    if (resetting_ && i % plan_.resetPeriod == plan_.resetPeriod - 1) return abandonBigReply(resp);
    size_t wordsLeft = words_.size() - stored_;
    // Stores on even steps, and on every step once the steps left (30 - i) are no more than the
    // words left, e.g. i = 27 with 3 words left, so the third ends with all stored.
    if (third == 0 && wordsLeft > 0 && (i % 2 == 0 || plan_.requestsPerThird - i <= wordsLeft)) {
      // A failed store leaves stored_ as it is, so the same word is tried again on a later step.
      if (store(words_[stored_], resp)) stored_++;
      return;
    }
    query(resp);
  }

  // One of the requests that leave the stored words as they are.
  void query(bool resp) {
    size_t choice = rng_() % 9;
    // Choices 0 to 3 need a stored word or a non-empty listing, so before the first store they
    // become 4.
    if (stored_ == 0 && choice <= 3) choice = 4;
    const std::string& known = words_[stored_ == 0 ? 0 : rng_() % stored_];
    // After the prefix a stored word has a digit and this one has "absent", so it is never stored
    // by any client.
    std::string absent = prefix_ + "absent" + std::to_string(rng_() % 1000);
    switch (choice) {
      case 0: store(known, resp); return;
      case 1: exchange(request({"get", trie_, known}, resp), linesReply({"t"}, resp)); return;
      case 2: case 3: return prefixSearch(resp);
      case 4: exchange(request({"get", trie_, absent}, resp), linesReply({"f"}, resp)); return;
      case 5: exchange(request({"ping"}, resp), simpleReply("pong", resp)); return;
      case 6: {
        std::string echo = "e" + std::to_string(index_) + "_" + std::to_string(requests);
        exchange(request({"ping", echo}, resp), simpleReply(echo, resp));
        return;
      }
      case 7:
        exchange(request({"tprefix", "nosuch" + std::to_string(index_), "c"}, resp),
                 errorReply("trie not found", resp));
        return;
      default:
        exchange(request({"get", trie_}, resp),
                 errorReply("wrong number of arguments for 'get' command", resp));
        return;
    }
  }

  bool store(const std::string& word, bool resp) {
    std::vector<std::string> parts = {"set", trie_, word, "n" + std::to_string(nonce_++)};
    // Taking the log size before sending restricts the wait to lines written after this request.
    size_t from = server_.process.stderrSize();
    conn_->send(request(parts, resp));
    if (server_.process.waitForStderrAfter(from, setLine({trie_, word, parts[3]})) ==
        std::string::npos) {
      fail("set of '" + word + "' was not handled");
      return false;
    }
    return true;
  }

  void exchange(const std::string& req, const std::string& reply) {
    conn_->send(req);
    // Reads exactly the expected length, so a wrong reply is seen without waiting for more bytes.
    std::string got = conn_->readExactly(reply.size());
    if (got != reply) fail("request " + req + " answered '" + got + "', want '" + reply + "'");
  }

  // The client's own prefix lists exactly the words it has stored; their
  // order is the tree's, so they are compared as sets.
  void prefixSearch(bool resp) {
    std::vector<std::string> expected(words_.begin(), words_.begin() + stored_);
    // The byte length of the reply does not depend on the order of the words, so it is known
    // before the reply arrives.
    size_t length = linesReply(expected, resp).size();
    conn_->send(request({"tprefix", trie_, prefix_}, resp));
    std::string got = conn_->readExactly(length);
    auto words = wordsOfReply(got, resp);
    if (words) {
      std::sort(words->begin(), words->end());
      std::sort(expected.begin(), expected.end());
    }
    if (!words || *words != expected) fail("tprefix " + prefix_ + " answered '" + got + "'");
  }

  // Asks for the big trie's whole listing, reads a little of it and
  // vanishes with a reset; then comes back on a new connection.
  void abandonBigReply(bool resp) {
    conn_->send(request({"tprefix", "big", "w"}, resp));
    std::string got = conn_->readExactly(4096);
    // RESP starts with the array count, e.g. "*1000\r\n"; an inline listing starts with its first
    // word, and every big word starts with 'w'.
    std::string head = resp ? "*" + std::to_string(plan_.bigWords) + "\r\n" : "w";
    if (got.size() != 4096 || got.compare(0, head.size(), head) != 0) {
      fail("big reply began '" + got.substr(0, 40) + "'");
    }
    conn_->reset();
    resets++;
    reconnect();
  }

  void reconnect() {
    conn_ = std::make_unique<Client>(server_.port);
    if (!conn_->connected()) fail("could not reconnect");
  }

  // Notes a wrong reply; a fresh connection puts the session back in step.
  void fail(const std::string& what) {
    failureCount++;
    // Every failure is counted but only the first three are described, to keep the report short.
    if (failures.size() < 3) failures.push_back("client " + std::to_string(index_) + ": " + what);
    // Bytes of a wrong reply may still be on the way; a new connection keeps them from being read
    // as the next reply.
    if (conn_ && conn_->connected()) reconnect();
  }

  RunningServer& server_;
  const SoakPlan& plan_;
  size_t index_;
  std::mt19937 rng_;
  std::string trie_;
  std::string prefix_;
  bool resetting_;
  std::unique_ptr<Client> conn_;
  std::vector<std::string> words_;
  size_t stored_ = 0;
  size_t nonce_ = 0;
};

// ---- the run ----

// Stores the big trie through one connection.  The words share a long
// stem and differ in a short tail, so the listing is large while the
// tree stays small.
bool loadBigTrie(RunningServer& server, const SoakPlan& plan) {
  Client loader(server.port);
  size_t seen = server.process.stderrSize();
  for (size_t i = 0; i < plan.bigWords; i++) {
    std::string tail = "_" + std::to_string(100000 + i);
    // Each word is exactly bigWordLength long: with 1000, 1 + 992 x's + the 7 bytes of "_100000",
    // whose width stays fixed for the offsets up to 999.
    std::string word = "w" + std::string(plan.bigWordLength - 1 - tail.size(), 'x') + tail;
    loader.send(respRequest({"set", "big", word}));
    // Each set waits for its debug line after the previous one, so no two sets share a receive.
    seen = server.process.waitForStderrAfter(seen, "debug: Got command: '.set'");
    if (seen == std::string::npos) return false;
  }
  return true;
}

// The server closes sockets asynchronously: waits (bounded) until its
// descriptor count has come down to `target`, and gives the last count.
size_t settledDescriptors(ServerProcess& process, size_t target) {
  size_t now = process.openDescriptors();
  // Bounded at 1000 polls of 10 ms, about ten seconds; the last count is returned even if the
  // target was not reached.
  for (int i = 0; i < 1000 && now > target; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = process.openDescriptors();
  }
  return now;
}

bool answersBothForms(uint16_t port, const std::string& trie, const std::string& word) {
  Client fresh(port);
  fresh.send(respRequest({"ping"}));
  // "+pong\r\n" is 7 bytes and the inline "t\n" is 2, so each read takes one whole reply.
  if (fresh.readExactly(7) != "+pong\r\n") return false;
  fresh.send("get " + trie + " " + word + "\r\n");
  return fresh.readExactly(2) == "t\n";
}

void runThird(std::vector<std::unique_ptr<SoakClient>>& clients, size_t third) {
  std::vector<std::thread> threads;
  // Each thread touches only its own client's state, and the vector is not changed until all are
  // joined.
  for (auto& c : clients) threads.emplace_back([&c, third] { c->runThird(third); });
  for (std::thread& t : threads) t.join();
}

}  // namespace

SoakReport runSoak(RunningServer& server, const SoakPlan& plan) {
  SoakReport report;
  // Taken before the loader or any client connects; later counts are compared against it.
  report.baseDescriptors = server.process.openDescriptors();
  if (!loadBigTrie(server, plan)) {
    report.failures.push_back("the big trie could not be stored");
    report.failureCount++;
    return report;
  }
  std::vector<std::unique_ptr<SoakClient>> clients;
  for (size_t i = 0; i < plan.clients; i++) {
    clients.push_back(std::make_unique<SoakClient>(server, plan, i));
  }
  for (size_t third = 0; third < 3; third++) {
    runThird(clients, third);
    // Every client is idle now and the abandoned connections have ended.
    report.descriptorsAfterThird[third] =
        settledDescriptors(server.process, report.baseDescriptors + plan.clients);
    report.residentAfterThird[third] = server.process.residentBytes();
  }
  for (auto& c : clients) {
    report.requests += c->requests;
    report.resets += c->resets;
    report.failureCount += c->failureCount;
    report.failures.insert(report.failures.end(), c->failures.begin(), c->failures.end());
  }
  // The word is copied before clear destroys the clients; client 0 stores it first, in trie
  // "soak0".
  std::string word = clients.front()->firstWord();
  clients.clear();
  report.descriptorsAtEnd = settledDescriptors(server.process, report.baseDescriptors);
  report.answersAtEnd = answersBothForms(server.port, "soak0", word);
  return report;
}

void expectSoakHeld(const SoakReport& report, const SoakPlan& plan) {
  std::string firstFailures;
  for (const std::string& f : report.failures) firstFailures += f + "\n";
  EXPECT_EQ(report.failureCount, 0u) << firstFailures;
  // Every step counts as a request, abandons and failed replies included: 3 × 50 × 30 = 4500 with
  // the defaults.
  EXPECT_EQ(report.requests, 3 * plan.clients * plan.requestsPerThird);
  if (plan.resettingEvery > 0) {
    EXPECT_GT(report.resets, 0u);
  }
  for (size_t third = 0; third < 3; third++) {
    EXPECT_EQ(report.descriptorsAfterThird[third], report.baseDescriptors + plan.clients)
        << "after third " << third + 1;
  }
  EXPECT_EQ(report.descriptorsAtEnd, report.baseDescriptors);
  EXPECT_TRUE(report.answersAtEnd);
  // Only the last third is compared, against the second plus the slack, since the first includes
  // the data stored and the warm-up peak.
  EXPECT_LE(report.residentAfterThird[2], report.residentAfterThird[1] + plan.residentSlack)
      << "resident bytes after each third: " << report.residentAfterThird[0] << ", "
      << report.residentAfterThird[1] << ", " << report.residentAfterThird[2];
  std::printf("soak: %zu requests, %zu resets; resident KiB after each third: %zu %zu %zu\n",
              report.requests, report.resets, report.residentAfterThird[0] / 1024,
              report.residentAfterThird[1] / 1024, report.residentAfterThird[2] / 1024);
}

}  // namespace morvane::test_support
