/*
 * Lets a view browse the licence table by entry and by document. The state is just two strings,
 * the selected entry's id and a document name; everything else is looked up from them in the table
 * on each read. The setters accept only values found in the table, so the document always belongs
 * to the selected entry.
 */
#include "ui/settings/license_viewer_model.h"

#include "common/utf8_text_file.h"

namespace mirel::ui::settings {

namespace ModelLicenses = common::ModelLicenses;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

QVariantMap toMap(const ModelLicenses::Entry& e) {
  QStringList documents;
  for (const auto& d : e.documents) documents << text(d);
  return {{"id", text(e.id)},
          {"name", text(e.name)},
          {"license", text(e.license)},
          {"attribution", text(e.attribution)},
          {"documents", documents}};
}

}  // namespace

LicenseViewerModel::LicenseViewerModel(QObject* parent) : QObject(parent) {
  // The table needs at least one entry, and each entry at least one document, because front() on
  // an empty list is undefined. setSelection() relies on the same rule.
  const auto& first = ModelLicenses::entries().front();
  selection_ = text(first.id);
  document_ = text(first.documents.front());
}

QVariantList LicenseViewerModel::entries() const {
  QVariantList out;
  for (const auto& e : ModelLicenses::entries()) out << toMap(e);
  return out;
}

const ModelLicenses::Entry& LicenseViewerModel::selectedEntry() const {
  for (const auto& e : ModelLicenses::entries()) {
    if (text(e.id) == selection_) return e;
  }
  return ModelLicenses::entries().front();
}

// Pointer distance from the start of the table, so selectedEntry() must return a reference into
// that same storage, not a copy; the third entry gives 2.
int LicenseViewerModel::selectedIndex() const {
  const auto& all = ModelLicenses::entries();
  return static_cast<int>(&selectedEntry() - all.data());
}

QVariantMap LicenseViewerModel::selectedEntryMap() const { return toMap(selectedEntry()); }

QStringList LicenseViewerModel::documents() const {
  QStringList out;
  for (const auto& d : selectedEntry().documents) out << text(d);
  return out;
}

void LicenseViewerModel::setSelection(const QString& id) {
  if (id == selection_) return;
  bool known = false;
  for (const auto& e : ModelLicenses::entries()) known = known || text(e.id) == id;
  if (!known) return;
  // selectedEntry() looks up selection_, so the id is stored before the document is taken. Both
  // fields are set before either signal, so no handler sees the new entry with the old document.
  selection_ = id;
  document_ = text(selectedEntry().documents.front());
  Q_EMIT selectionChanged();
  Q_EMIT documentChanged();
}

void LicenseViewerModel::setDocument(const QString& name) {
  if (name == document_ || !documents().contains(name)) return;
  document_ = name;
  Q_EMIT documentChanged();
}

QString LicenseViewerModel::documentText() const {
  auto bytes = common::readUtf8TextFile(ModelLicenses::licenseDirectory() / document_.toStdString());
  if (!bytes) return QString::fromLatin1(kUnavailable);
  return QString::fromUtf8(bytes->data(), static_cast<qsizetype>(bytes->size()));
}

}  // namespace mirel::ui::settings
