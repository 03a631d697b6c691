/*
 * Keeps a copy of the store's profiles in rows_ and answers the view from it, while the player and
 * the store are asked directly for playback, files and storage. A store change reloads all rows; a
 * player change only refreshes the playing role. Actions take an id as text and look it up in
 * rows_ first, so an unknown id does nothing. Deletion has two steps that share profileToDelete_,
 * and the two child models are opened and closed here, with their dismissed signals leading back
 * to the close methods.
 */
#include "ui/settings/voice_profile_list_model.h"

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <cstdio>

#include "audio/audio_player_service.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "speakers/voice_profile_store.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;

VoiceProfileListModel::VoiceProfileListModel(SettingsViewModel& window, QObject* parent)
    : QAbstractListModel(parent), window_(window) {
  if (auto* store = window_.dependencies().voiceProfileStore) {
    connections_.emplace_back(store->profilesChanged.connect([this] { reload(); }));
  }
  auto& p = player();
  connections_.emplace_back(p.stateChanged.connect([this] { playbackChanged(); }));
  connections_.emplace_back(p.loadedSessionIdChanged.connect([this] { playbackChanged(); }));
  reload();
}

VoiceProfileListModel::~VoiceProfileListModel() {
  // Disconnected first, so no store or player signal reaches a model being torn down. The children
  // are told directly instead of through the close methods, which would emit signals and set
  // window properties. QObject's destructor then deletes them as children.
  connections_.clear();
  if (sheet_) sheet_->closed();
  if (trimmer_) trimmer_->closed();
}

audio::AudioPlayerService& VoiceProfileListModel::player() const {
  auto* p = window_.dependencies().player;
  // Without a player of its own the window falls back to the shared one, so callers get a
  // reference and need no null check.
  return p ? *p : audio::AudioPlayerService::shared();
}

bool VoiceProfileListModel::canAddProfiles() const { return window_.dependencies().voiceProfileStore != nullptr; }

void VoiceProfileListModel::reload() {
  auto* store = window_.dependencies().voiceProfileStore;
  // Taken before the rows are replaced, so countChanged goes out for a real difference only.
  // redraw goes out regardless, since the storage total can differ with the same number of
  // profiles.
  const int before = count();
  beginResetModel();
  rows_ = store ? store->profiles() : std::vector<speakers::VoiceProfile>{};
  endResetModel();
  if (count() != before) Q_EMIT countChanged();
  Q_EMIT redraw();
}

void VoiceProfileListModel::refresh() { Q_EMIT redraw(); }

void VoiceProfileListModel::playbackChanged() {
  // Without rows, index(count() - 1) would be index(-1), which is not valid.
  if (rows_.empty()) return;
  // The row that stopped and the row that started may differ, so the whole range is announced,
  // limited to the one role.
  Q_EMIT dataChanged(index(0), index(count() - 1), {IsPlayingRole});
}

// A list has no children, so a valid parent gets 0.
int VoiceProfileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> VoiceProfileListModel::roleNames() const {
  return {{IdRole, "profileId"},          {NameRole, "name"},
          {CreatedTextRole, "createdText"}, {DurationTextRole, "durationText"},
          {HasAudioFileRole, "hasAudioFile"}, {IsPlayingRole, "isPlaying"}};
}

QVariant VoiceProfileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& profile = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return QString::fromStdString(profile.id.toString());
    case NameRole:
      return QString::fromStdString(profile.name);
    case CreatedTextRole:
      return createdText(profile);
    case DurationTextRole:
      return durationText(profile.audioDuration);
    case HasAudioFileRole: {
      auto* store = window_.dependencies().voiceProfileStore;
      // Asked on each read and not kept in the row; without a store it is false.
      return store && store->audioFileURL(profile).has_value();
    }
    case IsPlayingRole: {
      const auto& p = player();
      // Both parts are needed: a sample that is loaded but not playing does not count.
      return p.loadedSessionId() == profile.id && p.state() == audio::PlaybackState::playing;
    }
    default:
      return {};
  }
}

QString VoiceProfileListModel::createdText(const speakers::VoiceProfile& profile) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(profile.createdAt.time_since_epoch()).count();
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
  const QLocale locale;
  return locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(at.time(), QLocale::ShortFormat);
}

QString VoiceProfileListModel::durationText(double seconds) {
  char buffer[32];
  // One decimal, so 4.26 gives "4.3s".
  std::snprintf(buffer, sizeof buffer, "%.1fs", seconds);
  return QString::fromLatin1(buffer);
}

QString VoiceProfileListModel::storageText(qint64 bytes) {
  return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QString VoiceProfileListModel::storageUsedText() const {
  auto* store = window_.dependencies().voiceProfileStore;
  return storageText(store ? store->totalStorageBytes() : 0);
}

QStringList VoiceProfileListModel::warnings() const {
  // Read now, not observed; a key without a value reads false.
  auto& settings = window_.store();
  QStringList out;
  if (!settings.boolean(keys::saveSessionAudio)) out << QStringLiteral("\"Save Session Audio\" is currently disabled");
  if (!settings.boolean(keys::speakerDetectionEnabled)) out << QStringLiteral("Speaker Detection is currently disabled");
  return out;
}

// Returns a copy, so the caller's profile stays usable when a reload replaces rows_. A text that
// is no id and an id without a row both give nothing.
std::optional<speakers::VoiceProfile> VoiceProfileListModel::find(const QString& id) const {
  const auto uuid = base::Uuid::parse(id.toStdString());
  if (!uuid) return std::nullopt;
  for (const auto& p : rows_) {
    if (p.id == *uuid) return p;
  }
  return std::nullopt;
}

void VoiceProfileListModel::togglePlayback(const QString& id) {
  const auto profile = find(id);
  if (!profile) return;
  auto& p = player();
  // Only this profile's own playing sample is stopped. In other cases, such as a different session
  // being loaded, the call goes on to play().
  if (p.loadedSessionId() == profile->id && p.state() == audio::PlaybackState::playing) {
    p.stop();
    return;
  }
  auto* store = window_.dependencies().voiceProfileStore;
  if (!store) return;
  // A profile without a sample file leaves the player as it is.
  if (auto url = store->audioFileURL(*profile)) p.play(profile->id, *url);
}

QString VoiceProfileListModel::deleteMessage() const {
  if (!profileToDelete_) return {};
  return QStringLiteral("Are you sure you want to delete the voice profile for \"%1\"?")
      .arg(QString::fromStdString(profileToDelete_->name));
}

void VoiceProfileListModel::requestDelete(const QString& id) {
  const auto profile = find(id);
  if (!profile) return;
  // Held before the alert is raised, so the message has its name by the time the alert shows.
  profileToDelete_ = profile;
  Q_EMIT profileToDeleteChanged();
  window_.setProperty("showDeleteProfileConfirmation", true);
}

void VoiceProfileListModel::cancelDelete() {
  profileToDelete_.reset();
  Q_EMIT profileToDeleteChanged();
  window_.setProperty("showDeleteProfileConfirmation", false);
}

void VoiceProfileListModel::deleteVoiceProfileAction() {
  if (profileToDelete_) {
    auto& p = player();
    // Its sample is let go first, in whatever state; other audio plays on.
    if (p.loadedSessionId() == profileToDelete_->id) p.stop();
    if (auto* store = window_.dependencies().voiceProfileStore) store->deleteProfile(profileToDelete_->id);
  }
  // Cleared on each path, so the alert also closes when no profile was held or no store is there.
  // Until here the held copy keeps the name and id, even if the store's change signal reloads the
  // rows.
  profileToDelete_.reset();
  Q_EMIT profileToDeleteChanged();
  window_.setProperty("showDeleteProfileConfirmation", false);
}

void VoiceProfileListModel::reportVoiceProfileError(const QString& message) { window_.reportError(message); }

void VoiceProfileListModel::openAddProfileSheet() {
  auto* store = window_.dependencies().voiceProfileStore;
  if (!store) return;
  // An earlier sheet is told it is closed and released before its pointer is overwritten.
  closeAddProfileSheet();
  AddVoiceProfileSheetModel::Dependencies d;
  d.queue = &window_.queue();
  d.pool = &window_.pool();
  d.diarization = window_.dependencies().diarization;
  d.store = store;
  d.makeCapture = window_.dependencies().makeVoiceCapture;
  // The callback may run after this model is gone; the QPointer is null by then and the message is
  // dropped.
  QPointer<VoiceProfileListModel> self(this);
  d.onError = [self](const QString& message) {
    if (self) self->reportVoiceProfileError(message);
  };
  sheet_ = new AddVoiceProfileSheetModel(std::move(d), this);
  connect(sheet_, &AddVoiceProfileSheetModel::dismissed, this, &VoiceProfileListModel::closeAddProfileSheet);
  Q_EMIT addProfileSheetChanged();
  window_.setProperty("showAddProfileSheet", true);
}

void VoiceProfileListModel::closeAddProfileSheet() {
  if (!sheet_) return;
  AddVoiceProfileSheetModel* sheet = sheet_;
  // Cleared before closed() runs, so a dismissed signal raised from there finds no sheet and
  // returns at once.
  sheet_ = nullptr;
  sheet->closed();
  Q_EMIT addProfileSheetChanged();
  window_.setProperty("showAddProfileSheet", false);
  // This method may be running inside the sheet's own dismissed signal, so the sheet must live
  // until control is back in the event loop.
  sheet->deleteLater();
}

void VoiceProfileListModel::openTrimmer(const QString& id) {
  const auto profile = find(id);
  // An unknown id returns before closeTrimmer(), so a trimmer already open stays open.
  if (!profile) return;
  closeTrimmer();
  AudioTrimmerModel::Dependencies d;
  d.queue = &window_.queue();
  d.pool = &window_.pool();
  d.diarization = window_.dependencies().diarization;
  d.store = window_.dependencies().voiceProfileStore;
  d.player = &player();
  QPointer<VoiceProfileListModel> self(this);
  d.onError = [self](const QString& message) {
    if (self) self->reportVoiceProfileError(message);
  };
  trimmer_ = new AudioTrimmerModel(std::move(d), *profile, this);
  connect(trimmer_, &AudioTrimmerModel::dismissed, this, &VoiceProfileListModel::closeTrimmer);
  // Started after the connection is made, so a dismissal raised during loading is not missed.
  trimmer_->loadSamples();
  Q_EMIT trimmerChanged();
}

void VoiceProfileListModel::closeTrimmer() {
  if (!trimmer_) return;
  AudioTrimmerModel* trimmer = trimmer_;
  // The same order as for the sheet: pointer cleared, child told, change announced, deletion put
  // off.
  trimmer_ = nullptr;
  trimmer->closed();
  Q_EMIT trimmerChanged();
  trimmer->deleteLater();
}

}  // namespace mirel::ui::settings
