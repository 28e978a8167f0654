/*
 * Gives the loop's default callback and the printable names of its three enums, each the
 * enumerator's identifier as fixed text.
 */
#include "event_loop/loop/loop.h"

#include "event_loop/backend/io_uring/result.h"

namespace morvane {

CallbackAction noopCallback(void*, Loop*, Completion*, Result) {
  return CallbackAction::disarm;
}

Bytes tagName(CallbackAction action) {
  switch (action) {
    case CallbackAction::disarm: return "disarm";
    case CallbackAction::rearm: return "rearm";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; gives empty bytes.
  return {};
}

Bytes tagName(RunMode mode) {
  switch (mode) {
    case RunMode::no_wait: return "no_wait";
    case RunMode::once: return "once";
    case RunMode::until_done: return "until_done";
  }
  return {};
}

Bytes tagName(CompletionState state) {
  switch (state) {
    case CompletionState::dead: return "dead";
    case CompletionState::active: return "active";
  }
  return {};
}

}  // namespace morvane
