// The command line: `--port` and `--host`, each taking the next argument.
//
// Values are parsed by hand, byte by byte, so that every malformed value
// gets its own error name:
//   port  decimal, leading zeros allowed, an optional leading sign (a
//         "-" only before a value of zero: "-0" is 0, "-1" is Overflow),
//         "_" allowed between digits; InvalidCharacter or Overflow
//   host  IPv4 dotted quad; InvalidCharacter, InvalidEnd, NonCanonical,
//         Incomplete or Overflow
// Nothing here allocates; the host text stays a view of the process's
// argument.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace morvane {

inline constexpr uint16_t kDefaultPort = 4657;
inline constexpr Bytes kDefaultHost = "127.0.0.1";

Outcome<uint16_t> parsePort(Bytes value);
Outcome<std::array<uint8_t, 4>> parseHost(Bytes value);

struct CommandLine {
  // What the program does once the arguments are read.
  enum class Action { run, exitWithMessage };
  uint16_t port = kDefaultPort;
  Bytes host = kDefaultHost;
};

// Walks the arguments after the program's path.  Gives `run` with the
// port and host text, or `exitWithMessage` after writing the message of an
// option without its value or an unrecognised argument; a port value that
// does not parse is returned as its error at once.
Outcome<CommandLine::Action> readCommandLine(std::span<char* const> args, CommandLine& out);

}  // namespace morvane
