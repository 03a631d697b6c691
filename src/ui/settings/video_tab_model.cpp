/*
 * Serves three fixed tables of label and value pairs as picker rows, and looks up which row
 * matches each stored setting. The constructor takes five bindings from the window and funnels
 * their change signals into one valuesChanged, so the indexes and the section count are read again
 * after a change to any of them. The model caches no index or count; both are worked out from the
 * bindings on each read.
 */
#include "ui/settings/video_tab_model.h"

#include <QVariantMap>
#include <filesystem>
#include <system_error>

#include "common/settings_keys.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;

namespace {

struct Row {
  const char* label;
  QVariant value;
};

// Built on the first call and kept for the program's life, so the reference stays valid. The order
// here is also the index the picker gets: 60 sits at index 2.
const std::vector<Row>& frameRates() {
  static const std::vector<Row> rows = {{"15 FPS", 15}, {"30 FPS", 30}, {"60 FPS", 60}};
  return rows;
}

const std::vector<Row>& qualities() {
  static const std::vector<Row> rows = {
      {"Low (2 Mbps)", QStringLiteral("low")},
      {"Medium (5 Mbps)", QStringLiteral("medium")},
      {"High (10 Mbps)", QStringLiteral("high")},
  };
  return rows;
}

const std::vector<Row>& intervals() {
  static const std::vector<Row> rows = {
      {"Every 10 seconds", 10}, {"Every 30 seconds", 30}, {"Every 60 seconds", 60}, {"Every 5 minutes", 300}};
  return rows;
}

QVariantList asList(const std::vector<Row>& rows) {
  QVariantList out;
  for (const Row& row : rows) out.push_back(QVariantMap{{"label", QString::fromUtf8(row.label)}, {"value", row.value}});
  return out;
}

// Compared as stored: an integer row matches the same whole number only.
int indexOf(const std::vector<Row>& rows, const QVariant& stored) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const QVariant& value = rows[i].value;
    // The row's type picks the comparison. A stored text that is no number converts to 0, which no
    // integer row offers, so the search ends at -1.
    const bool equal = value.typeId() == QMetaType::QString ? stored.toString() == value.toString()
                                                             : stored.toLongLong() == value.toLongLong();
    if (equal) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

VideoTabModel::VideoTabModel(SettingsViewModel& window, QObject* parent)
    : QObject(parent),
      window_(window),
      recording_(window.binding(keys::screenRecordingEnabled)),
      frameRate_(window.binding(keys::screenRecordingFrameRate)),
      quality_(window.binding(keys::screenRecordingQuality)),
      screenshots_(window.binding(keys::screenshotSeriesEnabled)),
      interval_(window.binding(keys::screenshotInterval)) {
  for (auto* b : {recording_, frameRate_, quality_, screenshots_, interval_}) {
    connect(b, &SettingBinding::valueChanged, this, &VideoTabModel::valuesChanged);
  }
}

QVariantList VideoTabModel::frameRateRows() const { return asList(frameRates()); }
QVariantList VideoTabModel::qualityRows() const { return asList(qualities()); }
QVariantList VideoTabModel::intervalRows() const { return asList(intervals()); }
int VideoTabModel::frameRateIndex() const { return indexOf(frameRates(), frameRate_->value()); }
int VideoTabModel::qualityIndex() const { return indexOf(qualities(), quality_->value()); }
int VideoTabModel::intervalIndex() const { return indexOf(intervals(), interval_->value()); }

int VideoTabModel::sectionCount() const {
  // With recording on and screenshots off this gives 2 + 3 + 0 = 5.
  return 2 + (recording_->boolValue() ? 3 : 0) + (screenshots_->boolValue() ? 2 : 0);
}

void VideoTabModel::openSessionsFolder() {
  const auto folder = window_.sessionsFolder();
  if (!folder) return;
  std::error_code ignored;
  // The error_code overload does not throw when a folder cannot be made, so the path is still
  // handed on.
  std::filesystem::create_directories(*folder, ignored);
  window_.openFolder(*folder);
}

}  // namespace mirel::ui::settings
