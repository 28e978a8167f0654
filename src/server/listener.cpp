#include "src/server/listener.h"

#include <time.h>

#include "src/server/release_timer.h"
#include "src/server/server.h"

namespace morvane {

__kernel_timespec acceptRetryDeadline(timespec now) {
  return deadlineAfter(now, kAcceptRetryNanoseconds);
}

namespace {

__kernel_timespec retryDeadline() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return acceptRetryDeadline(now);
}

// Whatever ended the timer (its expiration, or an error the loop has
// already reported), a waiting accept is armed again.
CallbackAction retryTimerCallback(void* userdata, Loop*, Completion*, Result) {
  auto* listener = static_cast<Listener*>(userdata);
  listener->timerArmed = false;
  if (listener->waitingToRetry) listener->arm();
  return CallbackAction::disarm;
}

void armRetryTimer(Listener& listener) {
  Completion& c = listener.retryTimer;
  c.op.type = OperationType::timer;
  c.op.timer = Operation::Timer{.next = retryDeadline(), .reset = std::nullopt};
  listener.timerArmed = true;
  armCompletion(listener.loop, &c, &listener, retryTimerCallback);
}

}  // namespace

Outcome<void> Listener::open(Loop* on, const Address& address, uint32_t backlog) {
  loop = on;
  TCPStream listening = MV_TRY(TCPStream::init(address));
  socket = listening;
  MV_TRY(listening.bind(address));
  MV_TRY(listening.listen(backlog));
  return {};
}

void Listener::arm() {
  waitingToRetry = false;
  socket.accept<Server, acceptCallback>(loop, &accept, server);
}

void Listener::pauseAfterFailure() {
  waitingToRetry = true;
  if (!timerArmed) armRetryTimer(*this);
}

void Listener::connectionReleased() {
  if (waitingToRetry) arm();
}

void Listener::stopForMemory(TCPStream client) {
  // Nothing will ever serve this client: end its stream now rather than
  // leave it waiting and the descriptor held.
  client.closeNow();
  stoppedForMemory = true;
}

}  // namespace morvane
