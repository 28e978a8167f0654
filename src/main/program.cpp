#include "src/main/program.h"

#include "base/log.h"
#include "src/main/command_line.h"
#include "src/server/server.h"

namespace morvane {
namespace {

// The server's part: runs it and always tears it down.
Outcome<ProgramEnd> serve(Allocator allocator, const CommandLine& line, Address address) {
  logInfo("Starting server, listening on {s}:{d}...", line.host, line.port);
  Server server = MV_TRY(Server::init(allocator, address));
  auto ran = server.run();
  server.deinit();
  if (!ran) return propagate(ran.error());
  logInfo("Event loop done, exiting.");
  return ProgramEnd::served;
}

}  // namespace

Outcome<ProgramEnd> runProgram(Allocator allocator, std::span<char* const> args) {
  CommandLine line;
  if (MV_TRY(readCommandLine(args, line)) == CommandLine::Outcome::exitWithMessage) {
    return ProgramEnd::usageError;
  }
  auto octets = MV_TRY(parseHost(line.host));
  return serve(allocator, line, Address::initIp4(octets.data(), line.port));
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
