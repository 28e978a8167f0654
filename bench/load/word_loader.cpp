#include "bench/load/word_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/descriptor.h"
#include "bench/load/client_socket.h"
#include "bench/load/reply_check.h"
#include "bench/load/reply_parser.h"
#include "bench/load/request.h"

namespace morvane::load {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kReplyWithin{5000};
// How long a set may take to become visible to get.
constexpr std::chrono::milliseconds kVisibleWithin{2000};
// The server reads a request with one receive of at most this many bytes.
constexpr std::size_t kLargestRequest = 8192;

constexpr std::string_view kStored = "*1\r\n$1\r\nt\r\n";
constexpr std::string_view kNotStored = "*1\r\n$1\r\nf\r\n";
// The get that confirms the first word of a new trie can be handled before
// the set that creates the trie: until then the trie is not found.
constexpr std::string_view kTrieNotYetMade = "-ERR trie not found\r\n";

// A whole line ends here: its word (a CR before the LF dropped), unless it
// is empty.  `line` is left empty for the next one.
void takeWord(std::string& line, std::vector<std::string>& words) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty()) words.push_back(line);
  line.clear();
}

// Adds the lines that `bytes` completes to `words`; what follows the last
// LF stays in `line`, to be completed by the next read.
void takeLines(std::string_view bytes, std::string& line, std::vector<std::string>& words) {
  for (std::size_t eol; (eol = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(eol + 1)) {
    line.append(bytes.substr(0, eol));
    takeWord(line, words);
  }
  line.append(bytes);
}

// One connection used in lock step: send, then read the whole reply.
class Session {
 public:
  ~Session() {
    if (fd_ >= 0) close(fd_);
  }
  bool open(const WordLoadOptions& o, std::string& why) {
    fd_ = connectTcp(o.host, o.port, kConnectTimeout, why);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  bool send(const std::string& request, std::string& why) { return sendRequest(fd_, request, why); }
  bool ask(const std::string& request, std::string& why) {
    return send(request, why) && receiveReply(fd_, parser_, Clock::now() + kReplyWithin, reply_, why);
  }
  const std::string& reply() const { return reply_; }
  const ReplyParser& parser() const { return parser_; }

 private:
  int fd_ = -1;
  ReplyParser parser_;
  std::string reply_;
};

class Loader {
 public:
  // The run, and its clock, start here.
  explicit Loader(const WordLoadOptions& o)
      : options_(o), start_(Clock::now()), progress_("words", start_, o.progress, o.progressEvery) {}
  WordLoadReport intoMorvane();
  WordLoadReport intoRedis();

 private:
  bool prepare(int sessions);
  bool storeInMorvane(const std::string& word);
  bool confirmStored(const std::string& getRequest);
  bool askForInteger(Session& s, const std::vector<std::string>& command);
  bool outOfTime();
  void countStored();
  WordLoadReport finish();

  const WordLoadOptions& options_;
  std::vector<std::string> words_;
  Session first_;
  Session second_;
  Clock::time_point start_;
  ProgressLine progress_;
  WordLoadReport report_;
};

bool Loader::prepare(int sessions) {
  report_.began = readWords(options_.file, words_, report_.failure) &&
                  first_.open(options_, report_.failure) &&
                  (sessions < 2 || second_.open(options_, report_.failure));
  return report_.began;
}

bool Loader::outOfTime() {
  if (Clock::now() - start_ < std::chrono::duration<double>(options_.durationCap)) return false;
  report_.failure = "time cap reached";
  return true;
}

void Loader::countStored() {
  ++report_.words;
  progress_.update(report_.words, Clock::now());
}

WordLoadReport Loader::finish() {
  report_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  report_.ok = report_.failure.empty();
  return report_;
}

WordLoadReport Loader::intoMorvane() {
  if (prepare(2)) {
    for (const std::string& word : words_) {
      if (outOfTime() || !storeInMorvane(word)) {
        report_.failure = "word " + std::to_string(report_.words + 1) + " \"" + showBytes(word) +
                          "\": " + report_.failure;
        break;
      }
      countStored();
    }
  }
  return finish();
}

bool Loader::storeInMorvane(const std::string& word) {
  std::string set = encodeCommand({"set", options_.trie, word});
  std::string get = encodeCommand({"get", options_.trie, word});
  if (get.size() > kLargestRequest) {
    report_.failure = "too long for one request";
    return false;
  }
  ++report_.requests;
  if (!first_.send(set, report_.failure) || !confirmStored(get)) return false;
  // A word stored before reads "t" even when this set failed; its error
  // reply is the only sign.
  if (!hasUnreadInput(first_.fd())) return true;
  report_.failure = "the set was answered, so it failed";
  return false;
}

// The set has just gone out on the first connection; asks on the second
// until get answers "t".
bool Loader::confirmStored(const std::string& getRequest) {
  auto until = Clock::now() + kVisibleWithin;
  for (int attempt = 0;; ++attempt) {
    ++report_.requests;
    if (!second_.ask(getRequest, report_.failure)) return false;
    if (second_.reply() == kStored) return true;
    if (second_.reply() != kNotStored && second_.reply() != kTrieNotYetMade) {
      report_.failure = "get answered \"" + showBytes(second_.reply()) + "\"";
      return false;
    }
    if (hasUnreadInput(first_.fd())) {
      report_.failure = "the set was answered, so it failed";
      return false;
    }
    if (Clock::now() > until) {
      report_.failure = "still not stored 2 s after its set";
      return false;
    }
    if (outOfTime()) return false;
    ++report_.retries;
    if (attempt > 10) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

WordLoadReport Loader::intoRedis() {
  if (prepare(1)) {
    for (const std::string& word : words_) {
      bool stored = !outOfTime() &&
                    (options_.zsetKey.empty() || askForInteger(first_, {"ZADD", options_.zsetKey, "0", word})) &&
                    (options_.setKey.empty() || askForInteger(first_, {"SADD", options_.setKey, word}));
      if (!stored) {
        report_.failure = "word " + std::to_string(report_.words + 1) + " \"" + showBytes(word) +
                          "\": " + report_.failure;
        break;
      }
      countStored();
    }
  }
  return finish();
}

bool Loader::askForInteger(Session& s, const std::vector<std::string>& command) {
  ++report_.requests;
  if (!s.ask(encodeCommand(command), report_.failure)) return false;
  if (s.parser().topType() == ':') return true;
  report_.failure = command[0] + " answered \"" + showBytes(s.reply()) + "\"";
  return false;
}

}  // namespace

bool readWords(const std::string& file, std::vector<std::string>& words, std::string& why) {
  // No controlling terminal from a word file that happens to be one.
  OwnedDescriptor in(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    why = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  // Every read is checked, not only the first: a read that fails after
  // some lines would otherwise end the file early and pass for its end.
  char buffer[1 << 16];
  std::string line;  // the part of a line read so far
  for (;;) {
    ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = "cannot read " + file + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    takeLines(std::string_view(buffer, static_cast<std::size_t>(got)), line, words);
  }
  takeWord(line, words);  // a last line without its LF
  return true;
}

WordLoadReport loadWordsIntoMorvane(const WordLoadOptions& options) {
  return Loader(options).intoMorvane();
}

WordLoadReport loadWordsIntoRedis(const WordLoadOptions& options) {
  return Loader(options).intoRedis();
}

}  // namespace morvane::load
