#pragma once
// The Voices tab: the stored voice profiles as rows (name, creation time,
// sample length, whether a sample file is there, whether it plays), play and
// stop on the shared player, deletion after the "Delete Voice Profile?"
// alert, the statistics and the two warnings, and the sheets that add a
// profile and trim one. Without a profile store the tab only shows its
// empty state and adds nothing. Main thread only.
#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <vector>

#include "base/signal.h"
#include "speakers/voice_profile.h"
#include "ui/settings/add_voice_profile_sheet_model.h"
#include "ui/settings/audio_trimmer_model.h"

namespace mirel::audio {
class AudioPlayerService;
}

namespace mirel::ui::settings {

class SettingsViewModel;

class VoiceProfileListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // A store is there: profiles can be added.
  Q_PROPERTY(bool canAddProfiles READ canAddProfiles CONSTANT)
  Q_PROPERTY(QString totalProfilesText READ totalProfilesText NOTIFY redraw)
  Q_PROPERTY(QString storageUsedText READ storageUsedText NOTIFY redraw)
  // The warnings of "Profiles from Recordings", in order, read from the
  // settings whenever the tab is drawn again.
  Q_PROPERTY(QStringList warnings READ warnings NOTIFY redraw)
  Q_PROPERTY(bool hasProfileToDelete READ hasProfileToDelete NOTIFY profileToDeleteChanged)
  // Empty while no profile is held: the alert then has no message.
  Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY profileToDeleteChanged)
  Q_PROPERTY(mirel::ui::settings::AddVoiceProfileSheetModel* addProfileSheet READ addProfileSheet NOTIFY
                 addProfileSheetChanged)
  Q_PROPERTY(mirel::ui::settings::AudioTrimmerModel* trimmer READ trimmer NOTIFY trimmerChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    CreatedTextRole,
    DurationTextRole,
    HasAudioFileRole,
    IsPlayingRole,
  };

  VoiceProfileListModel(SettingsViewModel& window, QObject* parent = nullptr);
  ~VoiceProfileListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  bool canAddProfiles() const;
  QString totalProfilesText() const { return QString::number(count()); }
  QString storageUsedText() const;
  QStringList warnings() const;
  bool hasProfileToDelete() const { return profileToDelete_.has_value(); }
  QString deleteMessage() const;
  AddVoiceProfileSheetModel* addProfileSheet() const { return sheet_; }
  AudioTrimmerModel* trimmer() const { return trimmer_; }

  // The row's texts: medium date and short time of the locale; "%.1fs".
  static QString createdText(const speakers::VoiceProfile& profile);
  static QString durationText(double seconds);
  // Decimal units (1 kB = 1,000 bytes) in the locale's style.
  static QString storageText(qint64 bytes);

  // Re-reads what the tab draws: statistics and warnings.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void togglePlayback(const QString& id);
  // The row's trash button: holds the profile and raises the alert.
  Q_INVOKABLE void requestDelete(const QString& id);
  Q_INVOKABLE void cancelDelete();
  Q_INVOKABLE void deleteVoiceProfileAction();
  Q_INVOKABLE void reportVoiceProfileError(const QString& message);
  // A fresh sheet each time; nothing without a store.
  Q_INVOKABLE void openAddProfileSheet();
  Q_INVOKABLE void closeAddProfileSheet();
  Q_INVOKABLE void openTrimmer(const QString& id);
  Q_INVOKABLE void closeTrimmer();

 Q_SIGNALS:
  void countChanged();
  void redraw();
  void profileToDeleteChanged();
  void addProfileSheetChanged();
  void trimmerChanged();

 private:
  void reload();
  void playbackChanged();
  std::optional<speakers::VoiceProfile> find(const QString& id) const;
  audio::AudioPlayerService& player() const;

  SettingsViewModel& window_;
  std::vector<speakers::VoiceProfile> rows_;
  std::optional<speakers::VoiceProfile> profileToDelete_;
  QPointer<AddVoiceProfileSheetModel> sheet_;
  QPointer<AudioTrimmerModel> trimmer_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::settings
