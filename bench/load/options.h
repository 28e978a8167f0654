// The command line of morvane-load.
//
//   morvane-load [common] [-c N] [-t N] [-n N]
//                [--expect-bytes TEXT | --expect-array N] -- COMMAND [ARG...]
//   morvane-load [common] --load-words FILE [--trie NAME]
//   morvane-load [common] --redis-load-words FILE [--zset KEY] [--set KEY]
//   common: [--host ADDRESS] [--port N] [--duration-cap SECONDS]
//
// COMMAND, its arguments and --expect-bytes take backslash escapes (\xNN,
// \\, \r, \n, \t).  An empty --zset or --set key leaves that structure out.
// A closed loop of `set`, in any ASCII case, is a usage error: it has no
// reply, so the run could only wait for its time cap.
#pragma once

#include <string>

#include "bench/load/closed_loop.h"
#include "bench/load/word_loader.h"

namespace morvane::load {

struct CommandLine {
  enum class Mode { closedLoop, loadMorvane, loadRedis, help };
  Mode mode = Mode::closedLoop;
  LoadOptions load;
  WordLoadOptions words;
};

extern const char* const kUsage;

// False with `why` when the command line is not usable.
bool parseCommandLine(int argc, char** argv, CommandLine& out, std::string& why);

}  // namespace morvane::load
