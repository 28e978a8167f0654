// The program's entry point: process start-up, the one general-purpose
// allocator, the program's run (program.h), then the leak check, and last
// the exit status with the error line where there is one.
#include <span>

#include "base/gpa.h"
#include "base/invariant.h"
#include "base/process.h"
#include "src/main/program.h"

int main(int argc, char** argv) {
  using namespace morvane;
  processStartup();
  Outcome<ProgramEnd> outcome;
  {
    GeneralPurposeAllocator gpa;
    std::span<char* const> args(argv, static_cast<size_t>(argc));
    // The server gives the allocator's reserve back on its clock.
    MemoryRelease release{&gpa, [](void* ctx) {
                            return static_cast<GeneralPurposeAllocator*>(ctx)->releaseUnused();
                          }};
    outcome = runProgram(gpa.allocator(), args.subspan(args.empty() ? 0 : 1), release);
    bool leaked = gpa.deinit();
    invariant(!leaked, "blocks still held at exit");
  }
  return endProgram(outcome);
}
