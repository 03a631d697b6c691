/*
 * Keeps observers by event name and calls them on the posting thread. State holds each
 * registration twice, by name for delivery and by id for removal, and one mutex guards both maps.
 * A post copies the list for its name and drops the lock before calling anyone, so observers can
 * re-enter the bus. ScopedObserver refers to State weakly and so can outlive the bus.
 */
#include "base/event_bus.h"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace mirel::base {

namespace {

struct Registration {
  std::uint64_t id;
  std::string name;
  EventBus::Observer observer;
  // Cleared on removal so a delivery already holding a snapshot skips it.
  std::atomic<bool> active{true};
};

const Logger& busLog() {
  static const Logger log{"EventBus"};
  return log;
}

}  // namespace

struct EventBus::State {
  mutable std::mutex mutex;
  std::uint64_t lastId = 0;
  std::map<std::string, std::vector<std::shared_ptr<Registration>>, std::less<>> byName;
  std::unordered_map<std::uint64_t, std::shared_ptr<Registration>> byId;

  ObserverToken add(std::string name, Observer observer) {
    auto reg = std::make_shared<Registration>();
    reg->name = std::move(name);
    reg->observer = std::move(observer);
    std::lock_guard lock(mutex);
    // Ids start at 1, which leaves 0 to the default token.
    reg->id = ++lastId;
    byId.emplace(reg->id, reg);
    byName[reg->name].push_back(reg);
    return ObserverToken{reg->id};
  }

  void remove(ObserverToken token) {
    std::shared_ptr<Registration> reg;
    {
      std::lock_guard lock(mutex);
      auto it = byId.find(token.id);
      if (it == byId.end()) return;
      reg = std::move(it->second);
      byId.erase(it);
      // Pairs with the acquire load in post, which may hold this registration in its copied list.
      reg->active.store(false, std::memory_order_release);
      auto list = byName.find(reg->name);
      if (list != byName.end()) {
        std::erase(list->second, reg);
        // Dropping the empty list keeps unused names from piling up in the map.
        if (list->second.empty()) byName.erase(list);
      }
    }
    // `reg` (and the observer's captures) is released here, outside the lock.
  }
};

EventBus::EventBus() : state_(std::make_shared<State>()) {}

EventBus::~EventBus() = default;

EventBus& EventBus::shared() {
  static EventBus* bus = new EventBus();
  return *bus;
}

ObserverToken EventBus::addObserver(std::string_view name, Observer observer) {
  return state_->add(std::string(name), std::move(observer));
}

void EventBus::removeObserver(ObserverToken token) { state_->remove(token); }

void EventBus::post(std::string_view name, std::any object) {
  // Held for the whole delivery: an observer may destroy this bus.
  auto state = state_;
  std::vector<std::shared_ptr<Registration>> targets;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->byName.find(name);
    if (it == state->byName.end()) return;
    // The copied pointers keep each registration and its observer alive, even if it is removed
    // during the delivery.
    targets = it->second;
  }
  const Event event{std::string(name), std::move(object)};
  for (const auto& reg : targets) {
    // Checked right before each call. A removal on another thread does not wait for a call that
    // has already passed this point.
    if (!reg->active.load(std::memory_order_acquire)) continue;
    try {
      reg->observer(event);
    } catch (const std::exception& e) {
      busLog().error("An observer of %s threw: %s", event.name, e.what());
    } catch (...) {
      busLog().error("An observer of %s threw a non-standard exception", event.name);
    }
  }
}

std::size_t EventBus::observerCount(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->byName.find(name);
  return it == state_->byName.end() ? 0 : it->second.size();
}

ScopedObserver::ScopedObserver(EventBus& bus, std::string_view name, EventBus::Observer observer)
    : state_(bus.state_), token_(bus.addObserver(name, std::move(observer))) {}

ScopedObserver::~ScopedObserver() { reset(); }

// The source is left with no state and an empty token, so its destructor removes nothing.
ScopedObserver::ScopedObserver(ScopedObserver&& other) noexcept
    : state_(std::move(other.state_)), token_(std::exchange(other.token_, {})) {}

ScopedObserver& ScopedObserver::operator=(ScopedObserver&& other) noexcept {
  if (this != &other) {
    // Gives up the current registration first; once the token is overwritten, nothing here could
    // remove it.
    reset();
    state_ = std::move(other.state_);
    token_ = std::exchange(other.token_, {});
  }
  return *this;
}

void ScopedObserver::reset() {
  // If the bus is gone, the lock yields null and there is nothing to remove. A second reset ends
  // the same way.
  if (auto state = state_.lock()) state->remove(token_);
  state_.reset();
  token_ = {};
}

}  // namespace mirel::base
