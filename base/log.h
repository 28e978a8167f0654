// Diagnostic lines on standard error (file descriptor 2).
//
// Two kinds of line:
//   level line  "<level>: " + message + "\n"   (logError / logInfo / logDebug)
//   plain line  message only, nothing added    (printPlain)
// A message whose own text ends in "\n" therefore leaves an empty line
// after a level line.  Every level is always written.
//
// Each line is produced under one process-wide recursive lock
// (`StderrLock`), so lines never interleave, and through a buffer held in
// the writing call: bytes collect in it, and when the next piece does not
// fit, the buffered bytes and that piece go to the descriptor together in
// one writev.  Every request writes at least one line, and up to four
// when nothing fails (a RESP `set` into an existing trie three, an inline
// `get` that finds its trie one), so each write is a system call on the
// hot path: the buffer is large enough that the long "Received: " and
// debug lines of ordinary requests also cost one write each.  A line
// longer than the buffer still comes out whole, in several writes made
// under the lock.
// When a write fails the line is abandoned where it stands: the buffered
// bytes are tried once more and discarded, nothing is reported.  Writing
// a line never allocates and never fails its caller.
//
// Byte strings written through "{s}" are escaped (base/escape.h): bytes
// that clients send can neither end a line early nor reach the terminal
// as control sequences.  Fixed texts and "{d}"/"{any}" renderings are
// written as they are.
//
// A line leaves `errno` as it found it, so code may log between a failing
// call and its look at `errno`.
//
// The descriptor written to is 2; tests may redirect it with dup2.
#pragma once

#include <cerrno>
#include <cstddef>
#include <source_location>

#include "base/bytes.h"
#include "base/error.h"
#include "base/escape.h"
#include "base/format.h"

namespace morvane {

// Holds the process-wide standard-error lock for its lifetime.  The lock is
// recursive: a thread that holds it may take it again.
class StderrLock {
 public:
  StderrLock();
  ~StderrLock();
  StderrLock(const StderrLock&) = delete;
  StderrLock& operator=(const StderrLock&) = delete;
};

// The writer of one line: a stack buffer in front of file descriptor 2.
class LineWriter {
 public:
  static constexpr size_t kBufferSize = 512;

  LineWriter() = default;
  ~LineWriter() { errno = savedErrno_; }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Takes one piece; false once the line has been abandoned.
  bool write(Bytes piece);
  // Takes a byte string of a "{s}" placeholder, escaped (base/escape.h).
  bool writeText(Bytes text) { return writeEscaped(*this, text); }
  // Writes out what is still buffered (the end of the line).
  void finish();

 private:
  bool writeAll(Bytes first, Bytes second);

  char buffer_[kBufferSize];
  size_t used_ = 0;
  bool abandoned_ = false;
  int savedErrno_ = errno;
};

enum class LogLevel { error, info, debug };

Bytes logLevelWord(LogLevel level);

template <class... Args>
void logLine(LogLevel level, Bytes fmt, const Args&... args) {
  StderrLock lock;
  LineWriter w;
  if (w.write(logLevelWord(level)) && w.write(": ") && formatTo(w, fmt, args...)) {
    w.write("\n");
  }
  w.finish();
}

template <class... Args>
void logError(Bytes fmt, const Args&... args) {
  logLine(LogLevel::error, fmt, args...);
}
template <class... Args>
void logInfo(Bytes fmt, const Args&... args) {
  logLine(LogLevel::info, fmt, args...);
}
template <class... Args>
void logDebug(Bytes fmt, const Args&... args) {
  logLine(LogLevel::debug, fmt, args...);
}

// A plain line: the formatted message and nothing else.
template <class... Args>
void printPlain(Bytes fmt, const Args&... args) {
  StderrLock lock;
  LineWriter w;
  formatTo(w, fmt, args...);
  w.finish();
}

// The report of an error number that an operation does not name: writes
// "unexpected errno: {d}\n" and a trace of the current call stack under
// the lock, and gives `Error::Unexpected`.
Error unexpectedErrno(int errnoValue);

}  // namespace morvane
