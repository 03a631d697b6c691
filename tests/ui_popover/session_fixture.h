/*
 * Extends the popover fixture by way of its configure hook: the constructor stores a function
 * there, and build() runs it to add the session panels and toggle callbacks before the view model
 * is made. A test that assigns configure itself therefore replaces this wiring. The fakes keep
 * their state in public fields; their set methods change it and emit changed, while writing a
 * field directly notifies nobody. Copied texts and toggles are recorded in order as strings.
 */
#pragma once
// The popover fixture with what the session detail and the live panel read
// besides: a player of their own, a re-transcription fake, recorder fakes,
// the toggles' callbacks and the clipboard's texts.
#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_player_service.h"
#include "popover_fixture.h"
#include "screen/screen_recording_manager.h"
#include "screen/screenshot_manager.h"
#include "ui/popover/session/retranscription_status.h"

namespace mirel::test {

// Holds at most one re-transcription: active names its session and status its text, which may be
// absent while it runs.
class FakeRetranscription final : public ui::popover::RetranscriptionStatus {
 public:
  std::optional<base::Uuid> active;
  std::optional<std::string> status;
  int cancels = 0;
  // An empty optional equals no id, so nothing is reported as transcribing while active is empty.
  bool isTranscribing(const base::Uuid& id) const override { return active == id; }
  std::optional<std::string> progressStatus() const override { return status; }
  std::function<void()> onCancel;
  // onCancel runs while active and status are still set, so a test can look at or act on the state
  // before it is cleared. Listeners are told once, after the clearing.
  void cancelTranscription() override {
    ++cancels;
    if (onCancel) onCancel();
    active.reset();
    status.reset();
    changed.emit();
  }
  bool isTranscribingAny() const override { return active.has_value(); }
  // Records the request and shows it as running without a status, replacing whatever was active.
  // Nothing finishes it by itself; a test ends it with set() or a cancel.
  void retranscribe(const base::Uuid& id, const std::string& model) override {
    started.emplace_back(id, model);
    set(id, std::nullopt);
  }
  std::vector<std::pair<base::Uuid, std::string>> started;
  void set(std::optional<base::Uuid> id, std::optional<std::string> text) {
    active = id;
    status = std::move(text);
    changed.emit();
  }
};

// Starting and stopping do nothing to the recording flag; a test moves it with setRecording(), as
// the real recorder's change would be announced.
class FakeScreenRecorder final : public screen::ScreenRecordingManager {
 public:
  bool available = true, recording = false;
  bool isRecording() const override { return recording; }
  std::filesystem::path startRecording(const base::Uuid&, bool) override { return {}; }
  std::optional<Stopped> stopRecording() override { return std::nullopt; }
  bool isAvailable() const override { return available; }
  void setRecording(bool on) {
    recording = on;
    changed.emit();
  }
};

// Works like the recorder fake: the capture calls have no effect, and setCapturing() is what
// changes the state and notifies.
class FakeScreenshots final : public screen::ScreenshotManager {
 public:
  bool available = true, capturing = false;
  bool isCapturing() const override { return capturing; }
  void startCapture(const base::Uuid&) override {}
  std::optional<std::filesystem::path> stopCapture() override { return std::nullopt; }
  bool isAvailable() const override { return available; }
  void setCapturing(bool on) {
    capturing = on;
    changed.emit();
  }
};

class SessionFixture : public PopoverFixture {
 public:
  // Member initialisers have run by the time this body does, so timerQueue exists already. The
  // transcript made by the base is replaced here, before build() hands it to the view model.
  explicit SessionFixture(bool llmEnabled = false) : PopoverFixture(llmEnabled) {
    // The elapsed-time clock on a queue and a clock of the test's.
    session::TranscriptState::Dependencies ts;
    ts.queue = timerQueue;
    ts.now = [this] { return clock; };
    transcript = std::make_shared<session::TranscriptState>(ts);
    configure = [this](ui::popover::MenuBarViewModel::Dependencies& d) {
      // Passed as a raw pointer, with the fixture keeping the player alive through its shared
      // pointer.
      d.sessionPanels.player = player.get();
      d.sessionPanels.retranscription = &retranscription;
      d.sessionPanels.screenRecordingManager = [this] { return recorder; };
      d.sessionPanels.screenshotManager = [this] { return screenshots; };
      // Read when build() runs, so a test sets realClipboard before that. If it is true, the
      // dependency keeps its own default and clipboard stays empty.
      if (!realClipboard)
        d.sessionPanels.setClipboard = [this](const QString& text) { clipboard.push_back(text.toStdString()); };
      d.actions.onToggleScreenRecording = [this](bool on) { toggles.push_back(std::string("screen:") + (on ? "1" : "0")); };
      d.actions.onToggleScreenshots = [this](bool on) { toggles.push_back(std::string("shots:") + (on ? "1" : "0")); };
      d.actions.onToggleAudioSaving = [this](bool on) { toggles.push_back(std::string("audio:") + (on ? "1" : "0")); };
    };
  }

  // A session saved through the store with the fields the detail reads.
  session::Session stored(const std::string& name, session::Session::ProcessingState state,
                          const std::string& text = "hello", std::optional<std::string> audio = std::nullopt) {
    // add() appends a segment even for 0 words, so the segments are cleared before the real text
    // goes in; an empty text then means no segments at all.
    session::Session s = add(name, clock, 0);
    s.segments.clear();
    if (!text.empty()) {
      session::TranscriptSegment seg;
      seg.text = text;
      seg.endTime = 2;
      s.segments.push_back(seg);
    }
    s.processingState = state;
    s.audioFilePath = std::move(audio);
    // Text, state and audio path are set on the copy and written in one save; the session returned
    // is what the store reads back.
    store->saveSession(s);
    return *store->loadSession(s.id);
  }

  std::shared_ptr<base::ManualMainQueue> timerQueue = std::make_shared<base::ManualMainQueue>();
  std::shared_ptr<audio::AudioPlayerService> player = audio::AudioPlayerService::create();
  FakeRetranscription retranscription;
  std::shared_ptr<FakeScreenRecorder> recorder = std::make_shared<FakeScreenRecorder>();
  std::shared_ptr<FakeScreenshots> screenshots = std::make_shared<FakeScreenshots>();
  bool realClipboard = false;
  // Toggle entries join the kind and the new value, for example "screen:1" or "audio:0".
  std::vector<std::string> clipboard, toggles;
};

}  // namespace mirel::test
