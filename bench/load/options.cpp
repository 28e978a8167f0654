/*
 * Turns morvane-load's arguments into a CommandLine. A Reader walks argv after the program name,
 * and parseCommandLine treats each argument as a help request, the -- that ends the options, or an
 * option with its value. Host, port and duration cap are stored into both the closed-loop and the
 * word-load options, so these options and the mode may come in any order. The words after -- are
 * unescaped and encoded as the request, and the final checks require a command in closed-loop mode
 * and forbid one in a word load.
 */
#include "bench/load/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/load/request.h"

namespace morvane::load {

// The defaults listed here are written by hand: they must match the defaults of LoadOptions and
// WordLoadOptions, and the 600 that parseCommandLine sets for word loads.
const char* const kUsage =
    "usage:\n"
    "  morvane-load [common] [-c N] [-t N] [-n N]\n"
    "               [--expect-bytes TEXT | --expect-array N] -- COMMAND [ARG...]\n"
    "  morvane-load [common] --load-words FILE [--trie NAME]\n"
    "  morvane-load [common] --redis-load-words FILE [--zset KEY] [--set KEY]\n"
    "  common: [--host ADDRESS] [--port N] [--duration-cap SECONDS]\n"
    "\n"
    "Defaults: --host 127.0.0.1, --port 4657, -c 1, -t 1, -n 10000,\n"
    "--duration-cap 30 (600 when loading words), --trie words, --zset z, --set s.\n"
    "\n"
    "Closed loop: -c connections over -t threads send -n requests in total, one\n"
    "request in flight per connection; every reply is checked (by default: any\n"
    "reply but an error).  --duration-cap ends the run after that many seconds.\n"
    "COMMAND may not be set, which has no reply: load words with --load-words.\n"
    "Arguments take escapes: \\xNN \\\\ \\r \\n \\t.\n"
    "--load-words: `set NAME WORD` per line of FILE, each confirmed by `get`;\n"
    "the load has finished when the tool exits (status 0: every word stored).\n"
    "--redis-load-words: `ZADD KEY 0 WORD` and `SADD KEY WORD` per line (an empty\n"
    "key leaves that structure out).\n";

namespace {

// Accepts only when all of text is a number of type T and the value is at least `least`.
// from_chars refuses a leading '+', spaces and overflow, so "0" fails with least 1 and "1x" fails
// on the trailing byte.
template <typename T>
bool parseNumber(std::string_view text, T& value, T least) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= least;
}

// strtod skips leading spaces and reads forms such as "inf" and "nan", so isfinite and the
// positive check refuse those. For "never", end stays at the start, so *end is not the terminator.
// "2.6" passes.
bool parseSeconds(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(value) && value > 0;
}

class Reader {
 public:
  // argv[0] is skipped; the rest is copied into strings that the Reader owns.
  Reader(int argc, char** argv) : args_(argv + 1, argv + argc) {}
  bool done() const { return at_ >= args_.size(); }
  std::string next() { return args_[at_++]; }
  bool value(const std::string& option, std::string& out, std::string& why) {
    if (done()) {
      why = "no value after " + option;
      return false;
    }
    out = next();
    return true;
  }
  // Moving at_ to the end makes done() true, so the caller's loop stops once the command has been
  // taken.
  std::vector<std::string> rest() {
    std::vector<std::string> r(args_.begin() + static_cast<long>(at_), args_.end());
    at_ = args_.size();
    return r;
  }

 private:
  std::vector<std::string> args_;
  std::size_t at_ = 0;
};

// `set` stores without a reply, so a closed loop of it would send one
// request per connection and then only wait for the time cap.  The server
// reads the command word without regard to ASCII case.
bool isSet(std::string_view word) {
  // Lowers ASCII only, whatever the locale, matching how the server reads command words.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return word.size() == 3 && lower(word[0]) == 's' && lower(word[1]) == 'e' && lower(word[2]) == 't';
}

// The words after --, which end the command line: every option, and so the
// mode, is known by then.
bool takeCommand(Reader& r, CommandLine& out, std::string& why) {
  std::vector<std::string> words;
  for (const std::string& arg : r.rest()) {
    // Unescaping comes before the set check, so "se\x74" is refused as set, and the message shows
    // the unescaped word.
    auto word = unescapeArgument(arg);
    if (!word) {
      why = "bad escape in argument: " + arg;
      return false;
    }
    words.push_back(*word);
  }
  if (words.empty()) {
    why = "no command after --";
    return false;
  }
  // Only a closed loop refuses set; in a word load the words are still encoded, and
  // parseCommandLine then refuses any command.
  if (out.mode == CommandLine::Mode::closedLoop && isSet(words.front())) {
    why = words.front() + " has no reply, so a closed loop of it could only wait for the time cap;" +
          " load words with --load-words";
    return false;
  }
  out.load.request = encodeCommand(words);
  return true;
}

bool takeExpectation(const std::string& option, const std::string& value, CommandLine& out,
                     std::string& why) {
  Expectation& e = out.load.expected;
  if (option == "--expect-bytes") {
    auto bytes = unescapeArgument(value);
    if (!bytes || bytes->empty()) {
      why = "bad --expect-bytes value";
      return false;
    }
    e.kind = Expectation::Kind::exactBytes;
    e.bytes = *bytes;
    return true;
  }
  // The kind is set before the count parses; a failed parse makes the whole command line fail
  // anyway. When both expectation options are given, the later one decides.
  e.kind = Expectation::Kind::arrayOf;
  if (parseNumber(value, e.count, 0LL)) return true;
  why = "bad --expect-array value";
  return false;
}

// Every option except help takes a value, so this list is also the set of known options; anything
// else is reported as unknown when it starts with '-' and as unexpected otherwise.
bool takesValue(const std::string& option) {
  static const char* const kOptions[] = {
      "--host", "--port", "-c", "-t", "-n", "--duration-cap", "--expect-bytes",
      "--expect-array", "--load-words", "--redis-load-words", "--trie", "--zset", "--set"};
  for (const char* known : kOptions) {
    if (option == known) return true;
  }
  return false;
}

// Stores the value of a known option; false when it does not parse.
bool store(const std::string& option, const std::string& v, CommandLine& out, bool& capGiven) {
  if (option == "--host") {
    out.load.host = out.words.host = v;
  } else if (option == "--port") {
    // parseNumber checks only the lower bound, so the upper bound is checked here: "65536" parses
    // as an int but is refused.
    if (!parseNumber(v, out.load.port, 1) || out.load.port >= 65536) return false;
    out.words.port = out.load.port;
  } else if (option == "-c") {
    return parseNumber(v, out.load.connections, 1);
  } else if (option == "-t") {
    return parseNumber(v, out.load.threads, 1);
  } else if (option == "-n") {
    return parseNumber(v, out.load.requests, 1LL);
  } else if (option == "--duration-cap") {
    capGiven = true;
    if (!parseSeconds(v, out.load.durationCap)) return false;
    out.words.durationCap = out.load.durationCap;
  } else if (option == "--load-words" || option == "--redis-load-words") {
    // When both word-load options are given, the later one sets the mode and the file.
    out.mode = option == "--load-words" ? CommandLine::Mode::loadMorvane : CommandLine::Mode::loadRedis;
    out.words.file = v;
  } else if (option == "--trie") {
    out.words.trie = v;
  } else if (option == "--zset") {
    out.words.zsetKey = v;
  } else if (option == "--set") {
    out.words.setKey = v;
  }
  return true;
}

// One option and its value; false with `why` when either is wrong.
bool takeOption(const std::string& option, Reader& r, CommandLine& out, bool& capGiven,
                std::string& why) {
  if (!takesValue(option)) {
    why = (option.starts_with("-") ? "unknown option " : "unexpected argument ") + option;
    return false;
  }
  std::string v;
  if (!r.value(option, v, why)) return false;
  if (option == "--expect-bytes" || option == "--expect-array") {
    return takeExpectation(option, v, out, why);
  }
  if (store(option, v, out, capGiven)) return true;
  why = "bad value for " + option + ": " + v;
  return false;
}

}  // namespace

bool parseCommandLine(int argc, char** argv, CommandLine& out, std::string& why) {
  Reader r(argc, argv);
  bool capGiven = false;
  bool commandGiven = false;
  while (!r.done()) {
    std::string arg = r.next();
    // Help returns at once, so the arguments after it are never checked.
    if (arg == "-h" || arg == "--help") {
      out.mode = CommandLine::Mode::help;
      return true;
    }
    if (arg == "--") {
      if (!takeCommand(r, out, why)) return false;
      commandGiven = true;
    } else if (!takeOption(arg, r, out, capGiven, why)) {
      return false;
    }
  }
  if (out.mode == CommandLine::Mode::closedLoop) {
    if (!commandGiven) why = "no command: give it after --";
    return commandGiven;
  }
  if (commandGiven) {
    why = "a word load takes no command";
    return false;
  }
  // Word loads get a cap of 600 s unless --duration-cap was given, wherever it appeared on the
  // line.
  if (!capGiven) out.words.durationCap = 600;
  return true;
}

}  // namespace morvane::load
