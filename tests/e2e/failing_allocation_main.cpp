// The server program with one allocation made to fail: the same run and
// ending as the real binary (src/main/program.h), with the process's
// allocator wrapped so that the allocation attempt whose index is the
// first argument fails.  The remaining arguments are the server's.  Both
// leak checks run before the ending, as in the real binary: the wrapper's
// counts must balance and the allocator under it must hold nothing.
#include <cstdlib>
#include <span>
#include <string>

#include "base/gpa.h"
#include "base/invariant.h"
#include "base/process.h"
#include "src/main/program.h"
#include "tests/support/failing_allocator.h"

int main(int argc, char** argv) {
  using namespace morvane;
  processStartup();
  invariant(argc >= 2, "usage: failing_allocation_server INDEX [server arguments]");
  size_t failAt = std::stoul(argv[1]);
  Outcome<ProgramEnd> outcome;
  {
    GeneralPurposeAllocator gpa;
    FailingAllocator failing(gpa.allocator(), failAt);
    std::span<char* const> args(argv + 2, static_cast<size_t>(argc - 2));
    outcome = runProgram(failing.allocator(), args);
    invariant(failing.allocations() == failing.deallocations(), "blocks still held at exit");
    bool leaked = gpa.deinit();
    invariant(!leaked, "blocks still held at exit");
  }
  return endProgram(outcome);
}
