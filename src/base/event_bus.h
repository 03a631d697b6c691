#pragma once
// The application's notification centre: named events (the
// "com.velkor.mirel.*" names) with an optional payload of any type.
//
//   auto token = EventBus::shared().addObserver("com.velkor.mirel.x",
//       [](const Event& e) { if (auto* id = e.objectAs<std::string>()) ... });
//   EventBus::shared().post("com.velkor.mirel.x", std::string("abc"));
//   EventBus::shared().removeObserver(token);
//
// post() delivers synchronously on the posting thread, to the observers of
// that name in registration order, with no lock held. Each delivery works on
// a snapshot: an observer may remove itself or others, add observers or post
// again (a nested delivery) while being called; every remaining observer gets
// the event once, an observer removed before its turn is skipped, one added
// during the delivery first hears the next post. An observer's exception is
// logged (category "EventBus") and the delivery goes on. Safe from any thread.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirel::base {

struct Event {
  std::string name;
  std::any object;

  // The payload as a T, or null when there is none or it holds another type.
  template <class T>
  const T* objectAs() const {
    return std::any_cast<T>(&object);
  }
};

// Identifies one registration. A default token refers to nothing.
struct ObserverToken {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(const ObserverToken&, const ObserverToken&) = default;
};

class EventBus {
 public:
  using Observer = std::function<void(const Event&)>;
  struct State;

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // The process-wide bus; never destroyed, so late posts at exit are safe.
  static EventBus& shared();

  ObserverToken addObserver(std::string_view name, Observer observer);
  // Removing an unknown or already removed token does nothing.
  void removeObserver(ObserverToken token);
  void post(std::string_view name, std::any object = {});

  std::size_t observerCount(std::string_view name) const;

 private:
  friend class ScopedObserver;
  std::shared_ptr<State> state_;
};

// Removes its registration when destroyed; harmless if the bus went first.
class ScopedObserver {
 public:
  ScopedObserver() = default;
  ScopedObserver(EventBus& bus, std::string_view name, EventBus::Observer observer);
  ~ScopedObserver();
  ScopedObserver(ScopedObserver&& other) noexcept;
  ScopedObserver& operator=(ScopedObserver&& other) noexcept;
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;

  void reset();
  ObserverToken token() const { return token_; }

 private:
  std::weak_ptr<EventBus::State> state_;
  ObserverToken token_;
};

}  // namespace mirel::base
