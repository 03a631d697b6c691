#pragma once
// Waiting on a threaded main loop with a deadline, for the pulse_* sources
// only: a stuck or vanished server must fail a call, not hang it.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

#include "platform/audio/pulse_connection.h"

namespace mirel::platform::audio {

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// With the loop locked: waits until done() holds or the timeout passes;
// returns done(). Whatever makes done() true must signal the loop.
template <class Done>
bool waitLocked(pa_threaded_mainloop* loop, std::chrono::milliseconds timeout, Done done) {
  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } timer{loop};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        auto* t = static_cast<Timer*>(user);
        t->expired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop);
  api->time_free(event);
  return done();
}

// With the loop locked: waits for an operation whose callback fills its
// reply. A timed-out operation is cancelled so its callback never runs on a
// reply that is gone. Returns false when the operation failed or timed out.
inline bool tryOperationLocked(PulseConnection& connection, pa_operation* op) {
  if (!op) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      connection.loop());
  const bool finished = waitLocked(connection.loop(), connection.timeout(),
                                   [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!finished) pa_operation_cancel(op);
  const bool ok = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return ok;
}

// Same, throwing the context's error (or a time-out) on failure.
inline void runOperationLocked(PulseConnection& connection, const std::string& what, pa_operation* op) {
  if (!op) throw connection.lastErrorLocked(what);
  if (!tryOperationLocked(connection, op)) {
    if (pa_context_get_state(connection.context()) != PA_CONTEXT_READY || pa_context_errno(connection.context()) != 0)
      throw connection.lastErrorLocked(what);
    throw PulseError(PulseError::Kind::failed, what + ": timed out");
  }
}

}  // namespace mirel::platform::audio
