/*
 * Passes key chords from callers to one worker thread, which alone uses the portal client and
 * session, so the mutex guards just the queue and the stopping flag. sendChord queues a job and
 * wakes run, which calls send outside the lock and reports the result through the job's callback.
 * The session opens at the first chord and serves later ones until a PortalError drops it.
 */
#include "platform/desktop/portal_keyboard.h"

#include "platform/desktop/portal_client.h"

namespace mirel::platform::desktop {

// The thread starts in the initialiser list and uses the other members at once, so those run
// touches must stay declared before thread_.
PortalKeyboard::PortalKeyboard(std::function<std::string()> loadToken, std::function<void(const std::string&)> keepToken)
    : loadToken_(std::move(loadToken)), keepToken_(std::move(keepToken)), thread_([this] { run(); }) {}

PortalKeyboard::~PortalKeyboard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PortalKeyboard::sendChord(std::vector<std::uint32_t> keysyms, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(keysyms), std::move(done));
  }
  wake_.notify_all();
}

void PortalKeyboard::run() {
  for (;;) {
    std::pair<std::vector<std::uint32_t>, Done> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping ends the loop only when the queue is empty: chords already queued are still sent
      // before the destructor's join returns.
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    bool ok = false;
    std::string why;
    try {
      send(job.first);
      ok = true;
    } catch (const PortalError& e) {
      why = e.what();
      // A session the desktop ended (or never gave) is asked for again next time.
      if (portal_ && !session_.empty()) portal_->closeSession(session_);
      session_.clear();
      // After a refusal or a missing portal the next chord also makes a new client; a plain
      // failure keeps it.
      if (e.kind() != PortalError::Kind::failed) portal_.reset();
    }
    if (job.second) job.second(ok, why);
  }
  if (portal_ && !session_.empty()) portal_->closeSession(session_);
}

void PortalKeyboard::send(const std::vector<std::uint32_t>& keysyms) {
  if (!portal_) portal_ = std::make_unique<PortalClient>();
  if (session_.empty()) {
    const std::string saved = loadToken_ ? loadToken_() : std::string();
    const auto keyboard = portal_->openRemoteKeyboard(saved);
    session_ = keyboard.sessionHandle;
    // An empty new token also replaces a saved one.
    if (keepToken_ && keyboard.restoreToken != saved) keepToken_(keyboard.restoreToken);
  }
  std::size_t pressed = 0;
  try {
    // If the second key of {0xffe3, 0x76} fails, pressed is 1 and only 0xffe3 is released.
    for (; pressed < keysyms.size(); ++pressed) portal_->sendKeysym(session_, keysyms[pressed], true);
  } catch (...) {
    // Nothing stays held down in the user's window.
    for (std::size_t i = pressed; i-- > 0;) {
      try {
        portal_->sendKeysym(session_, keysyms[i], false);
      } catch (...) {
      }
    }
    throw;
  }
  for (std::size_t i = keysyms.size(); i-- > 0;) portal_->sendKeysym(session_, keysyms[i], false);
}

}  // namespace mirel::platform::desktop
