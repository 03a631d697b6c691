/*
 * Turns one key of the settings store into a typed value that Qt code can read, write and watch.
 * The type of the fallback fixes the kind at construction, and both directions follow it: value
 * converts what the store holds or gives the fallback, and setValue converts before it stores.
 * Change notices run apart from this, through a store observer that holds a shared Link and not
 * the binding itself, so a notice still queued when the binding dies finds a null pointer.
 */
#include "ui/settings/setting_binding.h"

#include <cmath>

#include "base/main_queue.h"

namespace mirel::ui::settings {

namespace {

using Value = base::SettingsStore::Value;

SettingBinding::Kind kindOf(const Value& v) {
  if (std::holds_alternative<bool>(v)) return SettingBinding::Kind::flag;
  if (std::holds_alternative<std::int64_t>(v)) return SettingBinding::Kind::integer;
  if (std::holds_alternative<double>(v)) return SettingBinding::Kind::real;
  return SettingBinding::Kind::text;
}

QVariant toVariant(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return QVariant::fromValue<qint64>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return QString::fromStdString(std::get<std::string>(v));
}

// A number of the store as a double; nothing when it is not a finite number.
std::optional<double> numberOf(const Value& v) {
  // A stored true counts as 1, so a numeric key can read it, and a flag key reads any nonzero
  // number as true.
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v); d && std::isfinite(*d)) return *d;
  return std::nullopt;
}

}  // namespace

// The observer's view of the binding: the pointer is only touched on the
// main thread, where the binding lives and dies.
struct SettingBinding::Link {
  SettingBinding* binding = nullptr;
  base::MainQueue* queue = nullptr;
  std::string key;
};

SettingBinding::SettingBinding(base::SettingsStore& store, base::MainQueue& queue, std::string key,
                               const Value& fallback, QObject* parent)
    : QObject(parent), store_(store), key_(std::move(key)), kind_(kindOf(fallback)), fallback_(fallback) {
  link_ = std::make_shared<Link>(Link{this, &queue, key_});
  observer_ = store_.addObserver([link = link_](const std::string& changed) {
    if (changed != link->key) return;
    if (link->queue->isMainThread()) {
      if (link->binding) Q_EMIT link->binding->valueChanged();
      return;
    }
    link->queue->post([link] {
      if (link->binding) Q_EMIT link->binding->valueChanged();
    });
  });
}

SettingBinding::~SettingBinding() {
  link_->binding = nullptr;
  store_.removeObserver(observer_);
}

QVariant SettingBinding::defaultValue() const { return toVariant(fallback_); }

QVariant SettingBinding::value() const {
  const std::optional<Value> stored = store_.object(key_);
  if (!stored) return defaultValue();
  switch (kind_) {
    case Kind::text:
      if (auto* s = std::get_if<std::string>(&*stored)) return QString::fromStdString(*s);
      break;
    case Kind::flag:
      if (auto n = numberOf(*stored)) return *n != 0.0;
      break;
    case Kind::integer:
      // Taken directly, as a trip through double would round integers beyond 2^53. A stored 37.9
      // goes through numberOf and reads 37; a stored string matches neither branch and reads the
      // default.
      if (auto* i = std::get_if<std::int64_t>(&*stored)) return QVariant::fromValue<qint64>(*i);
      if (auto n = numberOf(*stored)) return QVariant::fromValue<qint64>(static_cast<qint64>(std::trunc(*n)));
      break;
    case Kind::real:
      if (auto n = numberOf(*stored)) return *n;
      break;
  }
  return defaultValue();
}

void SettingBinding::setValue(const QVariant& value) {
  switch (kind_) {
    case Kind::flag: store_.setBool(key_, value.toBool()); return;
    case Kind::text: store_.setString(key_, value.toString().toStdString()); return;
    case Kind::integer:
    case Kind::real: {
      bool ok = false;
      const double d = value.toDouble(&ok);
      // Text such as abc fails the conversion, and the value already stored stays.
      if (!ok || !std::isfinite(d)) return;
      // Beyond the 64-bit range the conversion is undefined.
      if (kind_ == Kind::integer && std::fabs(d) >= 9.2e18) return;
      if (kind_ == Kind::real) {
        store_.setDouble(key_, d);
      } else {
        store_.setInteger(key_, static_cast<std::int64_t>(std::trunc(d)));
      }
      return;
    }
  }
}

void SettingBinding::setSteppedValue(double value, double stepsPerUnit) {
  // The negated test also turns away a stepsPerUnit that is not a number. With 20 steps per unit,
  // 0.37 gives 7.4, rounds to 7 and is passed on as 0.35.
  if (!std::isfinite(value) || !(stepsPerUnit > 0)) return;
  setValue(std::round(value * stepsPerUnit) / stepsPerUnit);
}

}  // namespace mirel::ui::settings
