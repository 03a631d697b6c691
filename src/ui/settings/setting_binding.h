#pragma once
// One settings key as a QML property: `value` reads the store (a missing,
// unusable or non-finite value reads the window's default for the key) and
// writing it stores at once. The store announces writes on the writing
// thread; the binding hops to the main thread before it signals.
//
//   SettingBinding* dictate = settings.binding("dictateEnabled");
//   dictate->setValue(false);            // settings.json now holds false
//   // QML: checked: dictate.value; onToggled: dictate.value = checked
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <memory>
#include <string>

#include "base/settings_store.h"

namespace mirel::base {
class MainQueue;
}

namespace mirel::ui::settings {

class SettingBinding : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by SettingsViewModel.binding")
  Q_PROPERTY(QString key READ key CONSTANT)
  Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged)
  Q_PROPERTY(QVariant defaultValue READ defaultValue CONSTANT)

 public:
  enum class Kind { flag, integer, real, text };

  // `fallback` is the window's default; its type is the key's type.
  SettingBinding(base::SettingsStore& store, base::MainQueue& queue, std::string key,
                 const base::SettingsStore::Value& fallback, QObject* parent = nullptr);
  ~SettingBinding() override;

  QString key() const { return QString::fromStdString(key_); }
  Kind kind() const { return kind_; }
  QVariant value() const;
  QVariant defaultValue() const;
  // Flags store a bool, integers the number truncated toward zero (a
  // slider's 37.9 stores 37), doubles a finite number, texts a string. A
  // non-finite number is not stored.
  void setValue(const QVariant& value);
  // A slider's value on its grid: round(value x stepsPerUnit) / stepsPerUnit,
  // so 0.35 arrives as 7/20 and reads 350 ms, never 349.
  Q_INVOKABLE void setSteppedValue(double value, double stepsPerUnit);

  bool boolValue() const { return value().toBool(); }
  std::int64_t integerValue() const { return value().toLongLong(); }
  double doubleValue() const { return value().toDouble(); }
  std::string stringValue() const { return value().toString().toStdString(); }

 Q_SIGNALS:
  void valueChanged();

 private:
  struct Link;
  base::SettingsStore& store_;
  std::string key_;
  Kind kind_;
  base::SettingsStore::Value fallback_;
  std::shared_ptr<Link> link_;
  std::uint64_t observer_ = 0;
};

}  // namespace mirel::ui::settings
