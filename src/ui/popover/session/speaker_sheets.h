#pragma once
// The speaker label's menu and its two sheets: "Change Speaker Name" and
// "Create Voice Profile". Names go through SessionStore::updateSpeakerName,
// so they are trimmed, never empty, and the popover hears of them.
//
// A voice profile is made by one request (session, speaker, its segments, a
// stop source): the audio load, the model steps, the 10-second cut and the
// WAV encoding run on the task pool; statuses and the two writes come back
// on the main queue. Cancel stops the request: nothing of it is stored and
// none of its statuses reach a sheet opened later.
//
// Main thread only.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/speaker_id.h"
#include "session/session.h"

namespace mirel::base {
class MainQueue;
class TaskPool;
}  // namespace mirel::base
namespace mirel::session {
class SessionStore;
}
namespace mirel::speakers {
class SpeakerDiarizationService;
class VoiceProfileStore;
}  // namespace mirel::speakers

namespace mirel::ui::popover {

class SpeakerSheets : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the speaker sheets")
  Q_PROPERTY(bool showRenameSpeakerSheet READ showRenameSpeakerSheet NOTIFY changed)
  Q_PROPERTY(QString renameSpeakerName READ renameSpeakerName WRITE setRenameSpeakerName NOTIFY changed)
  Q_PROPERTY(bool canSaveSpeakerName READ canSaveSpeakerName NOTIFY changed)
  Q_PROPERTY(bool showCreateVoiceProfileSheet READ showCreateVoiceProfileSheet NOTIFY changed)
  Q_PROPERTY(QString voiceProfileName READ voiceProfileName WRITE setVoiceProfileName NOTIFY changed)
  Q_PROPERTY(QString voiceProfileSpeakerText READ voiceProfileSpeakerText NOTIFY changed)
  Q_PROPERTY(bool isCreatingVoiceProfile READ isCreatingVoiceProfile NOTIFY changed)
  Q_PROPERTY(QString voiceProfileCreationStatus READ voiceProfileCreationStatus NOTIFY changed)
  Q_PROPERTY(QString voiceProfileError READ voiceProfileError NOTIFY changed)
  Q_PROPERTY(bool canCreateVoiceProfile READ canCreateVoiceProfile NOTIFY changed)

 public:
  struct Context {
    session::SessionStore* store = nullptr;
    base::MainQueue* queue = nullptr;
    base::TaskPool* pool = nullptr;  // null: the shared pool
    // Null: no profile entries and no voice-profile part in the menu.
    speakers::VoiceProfileStore* profiles = nullptr;
    // Null: the service without speaker detection.
    std::shared_ptr<speakers::SpeakerDiarizationService> diarization;
    std::function<std::optional<session::Session>()> shownSession;
    // Called on the worker thread after the audio load ("load") and the WAV
    // encoding ("encode"); for tests.
    std::function<void(std::string_view step)> workerTrace;
  };
  static constexpr int kSampleRate = 16000;
  static constexpr std::size_t kMaxProfileSamples = 160000;

  explicit SpeakerSheets(Context context, QObject* parent = nullptr);
  ~SpeakerSheets() override;

  bool hasProfileStore() const { return c_.profiles != nullptr; }

  // The menu of a speaker of the shown session: a flat list of maps with
  // "section" ("change" or "profile"), "index", "kind" ("profile",
  // "divider", "customName", "createProfile", "text"), "text", "symbol",
  // "checked".
  Q_INVOKABLE QVariantList menuEntries(qlonglong speakerId) const;
  Q_INVOKABLE QString speakerLabel(qlonglong speakerId) const;
  // Runs the entry of the speaker's menu as built now.
  Q_INVOKABLE void chooseMenuEntry(qlonglong speakerId, const QString& section, int index);

  // ---- "Change Speaker Name"
  bool showRenameSpeakerSheet() const { return showRename_; }
  QString renameSpeakerName() const { return QString::fromStdString(renameName_); }
  void setRenameSpeakerName(const QString& name);
  bool canSaveSpeakerName() const;
  void beginRenameSpeaker(const base::Uuid& sessionId, common::SpeakerId speakerId, const std::string& displayName);
  Q_INVOKABLE void saveSpeakerName();
  Q_INVOKABLE void cancelRenameSpeaker();
  const std::optional<base::Uuid>& renameSpeakerSessionId() const { return renameSessionId_; }
  const std::optional<common::SpeakerId>& renameSpeakerId() const { return renameSpeakerId_; }

  // ---- "Create Voice Profile"
  bool showCreateVoiceProfileSheet() const { return showProfile_; }
  QString voiceProfileName() const { return QString::fromStdString(profileName_); }
  void setVoiceProfileName(const QString& name);
  QString voiceProfileSpeakerText() const;
  bool isCreatingVoiceProfile() const { return creating_; }
  QString voiceProfileCreationStatus() const { return QString::fromStdString(status_); }
  QString voiceProfileError() const { return QString::fromStdString(error_.value_or("")); }
  const std::optional<std::string>& voiceProfileErrorText() const { return error_; }
  bool canCreateVoiceProfile() const;
  // The session copy and speaker the sheet works on; the speaker may be
  // absent, as a view test sets it.
  void beginCreateVoiceProfile(const session::Session& session, std::optional<common::SpeakerId> speakerId);
  Q_INVOKABLE void createVoiceProfile();
  Q_INVOKABLE void cancelCreateVoiceProfile();
  const std::optional<session::Session>& voiceProfileSession() const { return profileSession_; }

 Q_SIGNALS:
  void changed();

 private:
  struct Request;
  struct Made;
  void resetVoiceProfileSheet();
  void setStatus(std::uint64_t request, std::string status);
  void finishRequest(std::uint64_t request, std::optional<Made> made, std::optional<std::string> failure);

  Context c_;
  bool showRename_ = false;
  std::optional<base::Uuid> renameSessionId_;
  std::optional<common::SpeakerId> renameSpeakerId_;
  std::string renameName_;

  bool showProfile_ = false;
  std::optional<session::Session> profileSession_;
  std::optional<common::SpeakerId> profileSpeakerId_;
  std::string profileName_;
  bool creating_ = false;
  std::string status_;
  std::optional<std::string> error_;
  std::unique_ptr<Request> request_;
  std::uint64_t nextRequest_ = 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mirel::ui::popover
