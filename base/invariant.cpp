/*
 * Writes a broken invariant's reason, source place and a stack trace to standard error, then
 * aborts the process.
 */
#include "base/invariant.h"

#include <cstdlib>

#include "base/log.h"
#include "base/stack_trace.h"

namespace morvane {

void invariantFailed(const char* reason, std::source_location at) {
  {
    // Holding the lock across both writes keeps the report and its trace together; the braces
    // release it before abort.
    StderrLock lock;
    printPlain("fault: {s} at {s}:{d} ({s})\n", Bytes(reason), Bytes(at.file_name()),
               at.line(), Bytes(at.function_name()));
    writeStackTrace(1);
  }
  std::abort();
}

}  // namespace morvane
