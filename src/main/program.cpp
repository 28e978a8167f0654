#include "src/main/program.h"

#include "base/log.h"
#include "src/main/command_line.h"
#include "src/server/server.h"

namespace morvane {
namespace {

// The server's part: runs it; the server's scope tears it down on every
// path, after the end line where there is one.
Outcome<ProgramEnd> serve(Allocator allocator, const CommandLine& line, Address address,
                          MemoryRelease release) {
  logInfo("Starting server, listening on {s}:{d}...", line.host, line.port);
  Server server = MV_TRY(Server::init(allocator, address));
  server.memoryRelease = release;
  MV_TRY(server.run());
  logInfo("Event loop done, exiting.");
  return ProgramEnd::served;
}

}  // namespace

Outcome<ProgramEnd> runProgram(Allocator allocator, std::span<char* const> args,
                               MemoryRelease release) {
  CommandLine line;
  if (MV_TRY(readCommandLine(args, line)) == CommandLine::Action::exitWithMessage) {
    return ProgramEnd::usageError;
  }
  auto octets = MV_TRY(parseHost(line.host));
  return serve(allocator, line, Address::initIp4(octets.data(), line.port), release);
}

int endProgram(const Outcome<ProgramEnd>& outcome) {
  if (!outcome) {
    logError("{s}", outcome.error());
    ErrorTrace::print();
    return kExitError;
  }
  return *outcome == ProgramEnd::usageError ? kExitUsage : kExitServed;
}

}  // namespace morvane
