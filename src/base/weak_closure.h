#pragma once
// Closures that do not keep their object alive: posted work, timers and
// observers for an object that may be gone by the time they run.
//
//   queue.post(weakly(weak_from_this(), [](Recorder& r) { r.tick(); }));
//   bus.addObserver(name, weakly(model, [](std::shared_ptr<Model> m, const Event& e) { ... }));
//
// The closure locks the pointer when called; while the object lives, `f` gets
// it (as T&, or as std::shared_ptr<T> if that is what `f` takes) followed by
// the closure's own arguments. For a dead object it does nothing and returns
// an empty optional (nothing when `f` returns void).
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirel::base {

namespace detail {

template <class T, class F, class... A>
decltype(auto) callWithObject(F& f, const std::shared_ptr<T>& object, A&&... args) {
  if constexpr (std::is_invocable_v<F&, T&, A&&...>) {
    return f(*object, std::forward<A>(args)...);
  } else {
    static_assert(std::is_invocable_v<F&, std::shared_ptr<T>, A&&...>,
                  "weakly(): f takes T& or std::shared_ptr<T>, then the closure's arguments");
    return f(object, std::forward<A>(args)...);
  }
}

}  // namespace detail

template <class T, class F>
auto weakly(std::weak_ptr<T> object, F&& f) {
  return [object = std::move(object), f = std::forward<F>(f)](auto&&... args) mutable {
    using R = decltype(detail::callWithObject(f, std::shared_ptr<T>(), std::forward<decltype(args)>(args)...));
    auto strong = object.lock();
    if constexpr (std::is_void_v<R>) {
      if (strong) detail::callWithObject(f, strong, std::forward<decltype(args)>(args)...);
    } else {
      if (!strong) return std::optional<std::decay_t<R>>();
      return std::optional<std::decay_t<R>>(
          detail::callWithObject(f, strong, std::forward<decltype(args)>(args)...));
    }
  };
}

template <class T, class F>
auto weakly(const std::shared_ptr<T>& object, F&& f) {
  return weakly(std::weak_ptr<T>(object), std::forward<F>(f));
}

}  // namespace mirel::base
