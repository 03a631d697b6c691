#pragma once
// One observable value of a state object. Assigning a value that differs
// from the stored one notifies; an equal value is stored silently (compared
// with ==, so a NaN always counts as changed). A change in place always
// notifies.
//
//   ObservedProperty<bool> isListening;
//   auto c = isListening.connect([] { ... });
//   isListening.set(true);
#include <functional>
#include <utility>

#include "base/signal.h"

namespace mirel::session {

template <class T>
class ObservedProperty {
 public:
  ObservedProperty() = default;
  explicit ObservedProperty(T initial) : value_(std::move(initial)) {}
  ObservedProperty(const ObservedProperty&) = delete;
  ObservedProperty& operator=(const ObservedProperty&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT: reads like the value

  void set(T value) {
    const bool changed = !(value == value_);
    value_ = std::move(value);
    if (changed) changed_.emit();
  }

  // Changes the value in place through `f(T&)` and notifies.
  template <class F>
  void modify(F&& f) {
    std::forward<F>(f)(value_);
    changed_.emit();
  }

  // Observers are not part of the value, so a read-only holder may connect.
  base::Connection connect(std::function<void()> slot) const { return changed_.connect(std::move(slot)); }

 private:
  T value_{};
  mutable base::Signal<> changed_;
};

}  // namespace mirel::session
