/*
 * Runs one shortcut session on a thread of its own. bind starts the thread, which connects, binds,
 * subscribes and then runs a GLib main loop that delivers the keys. The destructor reaches into
 * that thread through the shared Run: under its lock it marks the stop, cancels a waiting request
 * and quits the loop, then joins.
 */
#include "platform/desktop/portal_shortcuts.h"

#include <gio/gio.h>

#include <mutex>

namespace mirel::platform::desktop {

namespace {
constexpr int kProbeTimeoutMs = 1000;
}  // namespace

// Both pointers are borrowed from the thread, which sets and clears them under the lock.
struct PortalShortcuts::Run {
  std::mutex lock;
  PortalClient* client = nullptr;  // while the thread has one
  GMainLoop* loop = nullptr;       // while the thread runs it
  bool stopping = false;
};

PortalShortcuts::PortalShortcuts(std::string busAddress) : busAddress_(std::move(busAddress)) {}

PortalShortcuts::~PortalShortcuts() {
  if (!run_) return;
  {
    std::lock_guard guard(run_->lock);
    run_->stopping = true;
    if (run_->client) run_->client->cancel();
    if (run_->loop) g_main_loop_quit(run_->loop);
  }
  if (thread_.joinable()) thread_.join();
}

bool PortalShortcuts::available() const {
  try {
    // A client made just for this question; failing to connect throws and counts as not available.
    return PortalClient(busAddress_).version("org.freedesktop.portal.GlobalShortcuts", kProbeTimeoutMs) >= 1;
  } catch (const PortalError&) {
    return false;
  }
}

void PortalShortcuts::bind(std::vector<Shortcut> shortcuts, Listener listener) {
  // run_ is never reset, so a later call is ignored even when the first binding failed.
  if (run_) return;
  run_ = std::make_shared<Run>();
  thread_ = std::thread([run = run_, address = busAddress_, shortcuts = std::move(shortcuts),
                         listener = std::move(listener)] {
    // The keys arrive on this thread's own context.
    GMainContext* context = g_main_context_new();
    // subscribeShortcuts delivers on the caller's default context, so this must come before it and
    // match the loop's context.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::unique_ptr<PortalClient> client;
    std::string session;
    unsigned subscription = 0;
    try {
      client = std::make_unique<PortalClient>(address);
      {
        std::lock_guard guard(run->lock);
        // A stop that came before the client was published had nothing to cancel, so it is checked
        // under the same lock.
        if (run->stopping) throw PortalError(PortalError::Kind::failed, "stopped");
        run->client = client.get();
      }
      auto bound = client->bindShortcuts(shortcuts);
      session = bound.sessionHandle;
      subscription = client->subscribeShortcuts(session, listener.key);
      if (listener.bound) listener.bound(true, bound.triggers, {});
      std::unique_lock guard(run->lock);
      // Likewise, a stop during binding found no loop to quit.
      if (!run->stopping) {
        run->loop = loop;
        guard.unlock();
        g_main_loop_run(loop);
        guard.lock();
        run->loop = nullptr;
      }
    } catch (const PortalError& e) {
      std::unique_lock guard(run->lock);
      const bool stopping = run->stopping;
      guard.unlock();
      // An error after a stop comes from giving up, so the listener isn't told.
      if (!stopping && listener.bound) listener.bound(false, {}, e.what());
    }
    if (client) {
      {
        std::lock_guard guard(run->lock);
        // Cleared before the client is destroyed, so the destructor can't cancel a dead one.
        run->client = nullptr;
      }
      if (subscription) client->unsubscribeShortcuts(subscription);
      client->closeSession(session);
      client.reset();
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    // Runs what is still pending on the context, without waiting for more, before it is released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  });
}

}  // namespace mirel::platform::desktop
