#pragma once
// The popover's view model over the real store in a temporary folder, for
// the session browser: today is Wednesday 16 December 2026, 15:00 in
// Europe/Berlin, dates in en_US. Sessions are written as files and read by a
// fresh store, as at a launch, so every field is the test's to choose.
#include <QLocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "../ui_popover/popover_fixture.h"
#include "transcription/engine_factory.h"
#include "transcription/transcription_service.h"

namespace mirel::test {

inline const bool kBrowserClockAndLocale = [] {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  return true;
}();

inline session::TranscriptSegment segment(std::string text, std::optional<common::SpeakerId> speaker = std::nullopt) {
  session::TranscriptSegment seg;
  seg.id = base::Uuid::random();
  seg.text = std::move(text);
  seg.endTime = 5;
  seg.speakerId = speaker;
  return seg;
}

class BrowserFixture : public PopoverFixture {
 public:
  BrowserFixture() { clock = localTime(2026, 12, 16, 15); }

  std::filesystem::path sessionsDir() const { return dir.path() / "sessions"; }

  // A finished microphone session with one three-word segment.
  static session::Session session(std::string name, session::Date at) {
    session::Session s;
    s.id = base::Uuid::random();
    s.name = std::move(name);
    s.createdAt = s.updatedAt = at;
    s.segments.push_back(segment("one two three"));
    return s;
  }

  // Gives the session an audio file and its videos and screenshots folders,
  // each with one file, where the recorder puts them.
  void addMedia(session::Session& s) {
    const auto id = s.id.toString();
    const auto audio = sessionsDir() / (id + ".m4a");
    const auto own = sessionsDir() / id;
    std::filesystem::create_directories(own / "videos");
    std::filesystem::create_directories(own / "screenshots");
    writeFile(audio, "audio");
    writeFile(own / "videos" / "recording_001.mp4", "movie");
    writeFile(own / "screenshots" / "screenshot_001.jpg", "jpeg");
    s.audioFilePath = audio.string();
    s.videoFolderPath = (own / "videos").string();
    s.screenshotFolderPath = (own / "screenshots").string();
  }

  void write(const session::Session& s) { store->saveSession(s); }

  // A new store reads every file, as the application does at launch.
  void reload() {
    session::SessionStore::Dependencies deps;
    deps.sessionsDirectory = [this] { return std::optional(sessionsDir()); };
    deps.now = [this] { return clock; };
    deps.bus = &bus;
    model.reset();
    store = std::make_unique<session::SessionStore>(deps);
  }

  // The view model with a re-transcription service beside it.
  ui::popover::MenuBarViewModel& open() {
    transcription::TranscriptionService::Dependencies t;
    t.mainQueue = &queue;
    t.settings = settings.get();
    t.eventBus = &bus;
    t.store = store.get();
    t.engines = &engines;
    retranscription = std::make_unique<transcription::TranscriptionService>(t);

    ui::popover::MenuBarViewModel::Dependencies d;
    d.transcriptState = transcript;
    d.store = store.get();
    d.catalogue = &catalogue;
    d.audioSources = sources.get();
    d.settings = settings.get();
    d.bus = &bus;
    d.mainQueue = &queue;
    d.settingsOpener = &opener;
    d.transcription = retranscription.get();
    d.now = [this] { return clock; };
    d.printLine = [this](const std::string& line) { printed.push_back(line); };
    d.version = "1.2.3";
    d.actions.setContentHeight = [this](int h) {
      if (contentHeight) contentHeight(h);
    };
    model = std::make_unique<ui::popover::MenuBarViewModel>(std::move(d));
    return *model;
  }

  ~BrowserFixture() {
    model.reset();
    retranscription.reset();
  }

  transcription::EngineFactory engines;
  std::unique_ptr<transcription::TranscriptionService> retranscription;
  std::function<void(int)> contentHeight;
};

}  // namespace mirel::test
