#pragma once
// Change signals for observable state. A model object owns a Signal per kind
// of change; views (and the Qt view models in ui/) connect to it.
//
//   Signal<int> levelChanged;
//   ScopedConnection c = levelChanged.connect([](int v) { ... });
//   levelChanged.emit(3);
//
// Slots run on the emitting thread, in connection order, with no lock held,
// so a slot may connect, disconnect (itself or others) or emit again. Each
// emit works on a snapshot: a slot connected during an emit is first called by
// the next one; a slot disconnected during an emit before its turn is skipped.
// connect/disconnect are safe from any thread. A slot disconnected from
// another thread may still be running (or about to run) in a concurrent emit
// when disconnect() returns.
//
// Qt defines `emit` as an empty macro; code compiled with Qt's keywords calls
// the signal as a function instead: `levelChanged(3)`.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Keeps the member named emit intact where Qt's keyword macro is defined.
#pragma push_macro("emit")
#undef emit

namespace mirel::base {

namespace detail {

class SignalCoreBase {
 public:
  virtual ~SignalCoreBase() = default;
  virtual void disconnect(std::uint64_t id) = 0;
  virtual bool isConnected(std::uint64_t id) const = 0;
};

}  // namespace detail

// A handle to one connected slot. Copyable; outliving the signal is harmless.
class Connection {
 public:
  Connection() = default;
  Connection(std::weak_ptr<detail::SignalCoreBase> core, std::uint64_t id)
      : core_(std::move(core)), id_(id) {}

  void disconnect() {
    if (auto core = core_.lock()) core->disconnect(id_);
    core_.reset();
  }
  bool connected() const {
    auto core = core_.lock();
    return core && core->isConnected(id_);
  }

 private:
  std::weak_ptr<detail::SignalCoreBase> core_;
  std::uint64_t id_ = 0;
};

// Disconnects its slot when destroyed. Move-only.
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(Connection c) : connection_(std::move(c)) {}  // NOLINT: implicit on purpose
  ~ScopedConnection() { connection_.disconnect(); }
  ScopedConnection(ScopedConnection&& other) noexcept : connection_(std::exchange(other.connection_, {})) {}
  ScopedConnection& operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
      connection_.disconnect();
      connection_ = std::exchange(other.connection_, {});
    }
    return *this;
  }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;

  void disconnect() { connection_.disconnect(); }
  bool connected() const { return connection_.connected(); }
  // Gives up ownership: the slot stays connected.
  Connection release() { return std::exchange(connection_, {}); }

 private:
  Connection connection_;
};

template <class... Args>
class Signal {
 public:
  using Slot = std::function<void(Args...)>;

  Signal() : core_(std::make_shared<Core>()) {}
  // Disconnects every slot; an emit already running finishes its snapshot.
  ~Signal() { core_->disconnectAll(); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  Connection connect(Slot slot) {
    auto id = core_->add(std::move(slot));
    return Connection(core_, id);
  }

  // Const so that observable state can announce changes from const paths
  // (lazy caches); connections are not part of the owner's value.
  void emit(Args... args) const {
    // The local copy keeps the core alive if a slot destroys the signal's owner.
    auto core = core_;
    for (const auto& entry : core->snapshot()) {
      if (entry->connected.load(std::memory_order_acquire)) entry->slot(args...);
    }
  }

  void operator()(Args... args) const { emit(std::forward<Args>(args)...); }

  void disconnectAll() { core_->disconnectAll(); }
  std::size_t slotCount() const { return core_->size(); }

 private:
  struct Entry {
    std::uint64_t id;
    Slot slot;
    std::atomic<bool> connected{true};
  };

  class Core final : public detail::SignalCoreBase {
   public:
    std::uint64_t add(Slot slot) {
      std::lock_guard lock(mutex_);
      auto entry = std::make_shared<Entry>();
      entry->id = ++lastId_;
      entry->slot = std::move(slot);
      entries_.push_back(std::move(entry));
      return lastId_;
    }
    void disconnect(std::uint64_t id) override {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->id == id) {
          (*it)->connected.store(false, std::memory_order_release);
          entries_.erase(it);
          return;
        }
      }
    }
    bool isConnected(std::uint64_t id) const override {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_) {
        if (e->id == id) return true;
      }
      return false;
    }
    void disconnectAll() {
      std::lock_guard lock(mutex_);
      for (auto& e : entries_) e->connected.store(false, std::memory_order_release);
      entries_.clear();
    }
    std::vector<std::shared_ptr<Entry>> snapshot() const {
      std::lock_guard lock(mutex_);
      return entries_;
    }
    std::size_t size() const {
      std::lock_guard lock(mutex_);
      return entries_.size();
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t lastId_ = 0;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace mirel::base

#pragma pop_macro("emit")
