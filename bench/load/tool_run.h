// Test support: morvane-load as a child process whose two output streams
// are both kept, so that a test can tell what went to which.
//
// Standard output goes to a file.  Standard error goes to a file, or to
// the far end of a pseudo-terminal that this process reads, so that the
// tool sees a terminal there (isatty) as it does in a person's shell; a
// terminal writes each line end as CR LF.  Standard input is /dev/null.
// Several runs may go on at once; each owns its files, removed when it is
// destroyed, and a child still running then is killed.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace morvane::load {

enum class ToolStderr { file, terminal };

class ToolRun {
 public:
  // Starts `binary` with `args`.  A `descriptorLimit` above 0 caps the
  // child's open descriptors (RLIMIT_NOFILE).  started() is false when the
  // terminal or the files could not be made.
  ToolRun(const std::string& binary, const std::vector<std::string>& args, ToolStderr err,
          rlim_t descriptorLimit = 0);
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id until wait() has returned, then -1.
  pid_t pid() const { return pid_; }
  // Waits for the child's end; its exit status, or -1 when it was killed
  // after `timeout` or ended by a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // What the child wrote; complete once wait() has returned.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drainTerminal();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;          // the file, or the terminal's far end kept open here
  int terminal_ = -1;       // the near end of the pseudo-terminal, or -1
  std::string outPath_;
  std::string errPath_;
  std::string out_;
  std::string err_;
};

}  // namespace morvane::load
