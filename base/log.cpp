#include "base/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/stack_trace.h"

namespace morvane {

namespace {
// A function-local static would need a guard; the mutex is constant-
// initialised, so it is usable before main and from signal-free contexts.
constinit std::recursive_mutex stderrMutex;
}  // namespace

StderrLock::StderrLock() { stderrMutex.lock(); }
StderrLock::~StderrLock() { stderrMutex.unlock(); }

bool LineWriter::write(Bytes piece) {
  if (abandoned_) return false;
  if (piece.size() <= kBufferSize - used_) {
    if (!piece.empty()) std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
    return true;
  }
  Bytes buffered(buffer_, used_);
  used_ = 0;
  if (!writeAll(buffered, piece)) {
    abandoned_ = true;
    return false;
  }
  return true;
}

void LineWriter::finish() {
  if (abandoned_ || used_ == 0) return;
  Bytes buffered(buffer_, used_);
  used_ = 0;
  if (!writeAll(buffered, Bytes())) abandoned_ = true;
}

// Hands both pieces to descriptor 2, continuing after short writes.  On a
// failure the bytes still pending are tried once more, then dropped.
bool LineWriter::writeAll(Bytes first, Bytes second) {
  bool retried = false;
  while (!first.empty() || !second.empty()) {
    iovec iov[2];
    int count = 0;
    if (!first.empty()) iov[count++] = {const_cast<char*>(first.data()), first.size()};
    if (!second.empty()) iov[count++] = {const_cast<char*>(second.data()), second.size()};
    ssize_t n = ::writev(2, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (retried) return false;
      retried = true;
      continue;
    }
    size_t done = static_cast<size_t>(n);
    size_t fromFirst = done < first.size() ? done : first.size();
    first.remove_prefix(fromFirst);
    second.remove_prefix(done - fromFirst);
  }
  return true;
}

Bytes logLevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
  }
  invariantFailed("log level without a word", std::source_location::current());
}

Error unexpectedErrno(int errnoValue) {
  StderrLock lock;
  printPlain("unexpected errno: {d}\n", errnoValue);
  writeStackTrace(1);
  return Error::Unexpected;
}

}  // namespace morvane
