// The names of the socket set-up calls' error numbers: numbers that a
// socket of the watcher's own making cannot give are faults.
#include <gtest/gtest.h>

#include <cerrno>

#include "event_loop/watcher/socket_errors.h"

namespace morvane {
namespace {

// The fault line names the mapping that met the number (its function,
// between parentheses after the place), so the line it gives is that
// mapping's, not the reporting helper's.
TEST(SocketErrorsDeathTest, ImpossibleNumbersAreFaults) {
  EXPECT_DEATH(setsockoptError(EBADF), "setsockopt refused[^\n]*\\([^\n]*setsockoptError");
  EXPECT_DEATH(bindError(EINVAL), "bind refused[^\n]*\\([^\n]*bindError");
  EXPECT_DEATH(listenError(EBADF), "listen was given[^\n]*\\([^\n]*listenError");
}

}  // namespace
}  // namespace morvane
