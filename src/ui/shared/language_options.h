#pragma once
// The transcription-language rows of every language picker, as the QML
// singleton `LanguageOptions` of Mirel.Shared: "Auto-detect" ("auto") first,
// then one row per entry of Constants::languageOptions(), in its order.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace mirel::ui::shared {

class LanguageOptions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // [{"name": "Auto-detect", "code": "auto"}, {"name": "Afrikaans", "code": "af"}, ...]
  Q_PROPERTY(QVariantList rows READ rows CONSTANT)

 public:
  explicit LanguageOptions(QObject* parent = nullptr);
  static QVariantList rows();
  // Row of a code; -1 for a code no row carries.
  Q_INVOKABLE static int indexOf(const QString& code);
};

}  // namespace mirel::ui::shared
