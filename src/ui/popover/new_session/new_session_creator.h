#pragma once
// The two roads of the new-session sheet's Create, kept by the popover's
// view model so that a road outliving the sheet never touches it: the text
// road (a manual session, then one combined language-model request once the
// text has 50 words) and the audio road (import, then re-transcription when
// a model was chosen). Both end by selecting the new session and, while the
// sheet that started them is still open, closing it. Nothing here cancels a
// road. Main thread only; the language model and the import run on the pool.
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/session.h"
#include "ui/popover/new_session/audio_drop_folder.h"
#include "ui/popover/new_session/new_session_services.h"

namespace mirel::base {
class MainQueue;
class SettingsStore;
class TaskPool;
}  // namespace mirel::base
namespace mirel::session {
class SessionStore;
}
namespace mirel::ui::shared {
class SettingsOpener;
}

namespace mirel::ui::popover {

class ModelCatalogue;

class NewSessionCreator : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the creator")

 public:
  static constexpr std::int64_t kMinimumWords = 50;
  static constexpr const char* kUnavailableMessage =
      "AI service is not available. Session created without AI generation.";
  static constexpr const char* kFailedMessage = "AI generation failed. Session created without AI generation.";

  struct Dependencies {
    session::SessionStore* store = nullptr;
    base::SettingsStore* settings = nullptr;
    base::MainQueue* mainQueue = nullptr;
    ModelCatalogue* catalogue = nullptr;
    shared::SettingsOpener* settingsOpener = nullptr;
    NewSessionServices services;
    // The popover's selection and its sheet flag.
    std::function<void(const session::Session&)> select;
    std::function<void()> closeSheet;
    std::function<void(const std::string&)> printLine;  // empty: stdout
  };

  // What a road tells the sheet that started it, while that sheet lives.
  struct SheetReply {
    // The import failed: the sheet is idle again with the alert up; a
    // dropped copy the road held is handed back (nullopt when none).
    std::function<void(const std::string& message, std::optional<std::filesystem::path> copy,
                       const std::string& displayName)>
        failed;
    // An alert whose OK ends the road (selects and closes).
    std::function<void(const std::string& message, std::function<void()> ok)> alertThenFinish;
  };

  struct TextRequest {
    std::string title, content, instructions;
    bool autoGenerateTitle = true, autoGenerateSummary = true, autoGenerateTags = true;
    bool llmEnabled = false;
  };
  struct AudioRequest {
    std::string title, instructions, modelId;
    std::filesystem::path file;
    // The name the user knows the file by (a dropped copy's original name).
    std::string displayName;
    // The file is a dropped copy, now the road's to delete.
    bool ownsCopy = false;
  };

  explicit NewSessionCreator(Dependencies dependencies, QObject* parent = nullptr);
  ~NewSessionCreator() override;

  void createTextSession(TextRequest request, std::weak_ptr<SheetReply> sheet);
  void createAudioSession(AudioRequest request, std::weak_ptr<SheetReply> sheet);

  // ---- what the sheet borrows ----
  const Dependencies& dependencies() const { return d_; }
  const AudioDropFolder& dropFolder() const { return drops_; }
  base::TaskPool& pool() const;
  // The first sheet of a run removes copies an earlier run left behind.
  void sheetOpened();
  void print(const std::string& line) const;

 private:
  void finish(const session::Session& session, const std::weak_ptr<SheetReply>& sheet);

  Dependencies d_;
  AudioDropFolder drops_;
  bool leftoversRemoved_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mirel::ui::popover
