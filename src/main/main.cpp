// The program's entry point: command line, start line, server, end line,
// and the end steps (server teardown, then the allocator's leak check) on
// every way out.  A start-up error is written as "error: " and its bare
// name, followed by the places it was returned through, with status 1.
#include <cstdlib>
#include <span>

#include "base/gpa.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/process.h"
#include "src/main/command_line.h"
#include "src/server/server.h"

namespace morvane {
namespace {

// The server's part of main: runs it and always tears it down.
Outcome<void> serve(Allocator allocator, const CommandLine& line, Address address) {
  logInfo("Starting server, listening on {s}:{d}...", line.host, line.port);
  Server server = MV_TRY(Server::init(allocator, address));
  auto ran = server.run();
  server.deinit();
  if (!ran) return propagate(ran.error());
  logInfo("Event loop done, exiting.");
  return {};
}

Outcome<void> run(Allocator allocator, std::span<char* const> args) {
  CommandLine line;
  if (MV_TRY(readCommandLine(args, line)) == CommandLine::Outcome::exitWithMessage) return {};
  auto octets = MV_TRY(parseHost(line.host));
  return serve(allocator, line, Address::initIp4(octets.data(), line.port));
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
  using namespace morvane;
  processStartup();
  Outcome<void> outcome;
  {
    GeneralPurposeAllocator gpa;
    std::span<char* const> args(argv, static_cast<size_t>(argc));
    outcome = run(gpa.allocator(), args.subspan(args.empty() ? 0 : 1));
    bool leaked = gpa.deinit();
    invariant(!leaked, "blocks still held at exit");
  }
  if (!outcome) {
    logError("{s}", outcome.error());
    ErrorTrace::print();
    return 1;
  }
  return 0;
}
