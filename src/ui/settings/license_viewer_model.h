#pragma once
// The licence viewer's state: the chosen licence entry and document, over
// the compiled table of ModelLicenses. Each viewer makes its own, so every
// opening starts on the first entry and its first document. Document names
// come only from the table; the text is read afresh from the licence folder
// on every read and falls back to a request to reinstall.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "common/model_licenses.h"

namespace mirel::ui::settings {

class LicenseViewerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList entries READ entries CONSTANT)
  Q_PROPERTY(QString selection READ selection WRITE setSelection NOTIFY selectionChanged)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectionChanged)
  Q_PROPERTY(QVariantMap selectedEntry READ selectedEntryMap NOTIFY selectionChanged)
  Q_PROPERTY(QStringList documents READ documents NOTIFY selectionChanged)
  Q_PROPERTY(QString document READ document WRITE setDocument NOTIFY documentChanged)
  Q_PROPERTY(int documentIndex READ documentIndex NOTIFY documentChanged)
  Q_PROPERTY(QString documentText READ documentText NOTIFY documentChanged)

 public:
  static constexpr const char* kUnavailable = "License document unavailable. Please reinstall Mirel.";

  explicit LicenseViewerModel(QObject* parent = nullptr);

  QVariantList entries() const;
  QString selection() const { return selection_; }
  // A row of the table; on a change the first document of that entry shows.
  void setSelection(const QString& id);
  const common::ModelLicenses::Entry& selectedEntry() const;
  int selectedIndex() const;
  QVariantMap selectedEntryMap() const;
  QStringList documents() const;
  QString document() const { return document_; }
  // One of the selected entry's documents; any other name is ignored.
  void setDocument(const QString& name);
  int documentIndex() const { return static_cast<int>(documents().indexOf(document_)); }
  QString documentText() const;

 Q_SIGNALS:
  void selectionChanged();
  void documentChanged();

 private:
  QString selection_;
  QString document_;
};

}  // namespace mirel::ui::settings
