/*
 * Gives the lowercase name of each operation kind, shutdown direction and timer trigger, spelled
 * as the enum member it stands for; result.h supplies the TimerTrigger enum. A value outside the
 * listed members falls out of its switch and gets a default-constructed Bytes.
 */
#include "event_loop/backend/io_uring/operation.h"

#include "event_loop/backend/io_uring/result.h"

namespace morvane {

Bytes tagName(OperationType type) {
  switch (type) {
    case OperationType::noop: return "noop";
    case OperationType::accept: return "accept";
    case OperationType::close: return "close";
    case OperationType::connect: return "connect";
    case OperationType::poll: return "poll";
    case OperationType::read: return "read";
    case OperationType::pread: return "pread";
    case OperationType::recv: return "recv";
    case OperationType::send: return "send";
    case OperationType::sendmsg: return "sendmsg";
    case OperationType::recvmsg: return "recvmsg";
    case OperationType::shutdown: return "shutdown";
    case OperationType::pwrite: return "pwrite";
    case OperationType::write: return "write";
    case OperationType::timer: return "timer";
    case OperationType::timer_remove: return "timer_remove";
    case OperationType::cancel: return "cancel";
  }
  // Reached only by a value no case names; all 17 kinds are listed, so a kind added without its
  // case lands here.
  return {};
}

Bytes tagName(ShutdownHow how) {
  switch (how) {
    case ShutdownHow::recv: return "recv";
    case ShutdownHow::send: return "send";
    case ShutdownHow::both: return "both";
  }
  return {};
}

// Names the reason a timer result gives for ending.
Bytes tagName(TimerTrigger trigger) {
  switch (trigger) {
    case TimerTrigger::request: return "request";
    case TimerTrigger::expiration: return "expiration";
    case TimerTrigger::cancel: return "cancel";
  }
  return {};
}

}  // namespace morvane
