/*
 * Binds three vocabulary settings and turns two of them into label texts, worked out anew on each
 * read. A change to either number, a reset included, comes back through its binding as
 * labelsChanged.
 */
#include "ui/settings/vocabulary_tab_model.h"

#include "common/settings_keys.h"
#include "ui/settings/settings_labels.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;

VocabularyTabModel::VocabularyTabModel(SettingsViewModel& window, QObject* parent)
    : QObject(parent),
      prompt_(window.binding(keys::vocabularyPrompt)),
      temperature_(window.binding(keys::vocabularyTemperature)),
      maxLength_(window.binding(keys::maxVocabularyLength)) {
  // The prompt is left out because neither label reads it.
  for (auto* b : {temperature_, maxLength_}) {
    connect(b, &SettingBinding::valueChanged, this, &VocabularyTabModel::labelsChanged);
  }
}

QString VocabularyTabModel::vocabularyInfluenceLabel() const {
  // The qualifier is needed: the member of the same name hides the free function.
  return QString::fromStdString(settings::vocabularyInfluenceLabel(temperature_->doubleValue()));
}

QString VocabularyTabModel::maxVocabularyLengthLabel() const {
  return QString::fromStdString(vocabularyLengthLabel(maxLength_->integerValue()));
}

void VocabularyTabModel::resetVocabularySettings() {
  temperature_->setValue(0.0);
  maxLength_->setValue(500);
}

}  // namespace mirel::ui::settings
