/*
 * Builds the language rows once and looks codes up in that same list, so an index from indexOf()
 * matches a row's position in rows().
 */
#include "ui/shared/language_options.h"

#include <QVariantMap>

#include "common/constants.h"

namespace mirel::ui::shared {

LanguageOptions::LanguageOptions(QObject* parent) : QObject(parent) {}

QVariantList LanguageOptions::rows() {
  // Built on the first call and then kept, so later calls return the same rows.
  static const QVariantList list = [] {
    QVariantList out;
    out.append(QVariantMap{{QStringLiteral("name"), QStringLiteral("Auto-detect")},
                           {QStringLiteral("code"), QStringLiteral("auto")}});
    for (const auto& option : common::Constants::languageOptions()) {
      out.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(option.name)},
                             {QStringLiteral("code"), QString::fromStdString(option.code)}});
    }
    return out;
  }();
  return list;
}

// The match is exact and case-sensitive: "auto" gives 0, "AUTO" does not match it.
int LanguageOptions::indexOf(const QString& code) {
  const QVariantList& list = rows();
  for (int i = 0; i < list.size(); ++i) {
    if (list[i].toMap().value(QStringLiteral("code")).toString() == code) return i;
  }
  return -1;
}

}  // namespace mirel::ui::shared
