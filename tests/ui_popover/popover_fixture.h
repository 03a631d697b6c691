/*
 * Puts a MenuBarViewModel on top of parts that a test can read and change. The constructor makes
 * the settings, the store and the sources; the test then fills the store through add() or
 * writeOnDisk(), adjusts members such as the catalogue, and calls build(). Store and view model
 * read the same clock through lambdas, so moving it moves both. What the view model asks of the
 * application comes back as entries in printed and calls. The lambdas hold this, so a fixture has
 * to stay where it was constructed.
 */
#pragma once
// A MenuBarViewModel over real components in a temporary folder: the session
// store and settings, the transcript state, the audio-source manager; a fake
// catalogue, a manual main queue and a settable clock.
#include <QDateTime>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_source_manager.h"
#include "base/event_bus.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "support/fake_model_catalogue.h"
#include "support/temp_env.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/shared/settings_opener.h"

namespace mirel::test {

// Takes the time in the machine's own zone, so a session made for 15:00 also reads as 15:00 there
// when shown in local time.
inline session::Date localTime(int y, int mo, int d, int h, int mi = 0) {
  const QDateTime t(QDate(y, mo, d), QTime(h, mi));
  return session::Date(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// Numbered words, so the count can be told from the text: words(3) is "w0 w1 w2" and words(0) is
// empty.
inline std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

class PopoverFixture {
 public:
  explicit PopoverFixture(bool llmEnabled = false) {
    settings = std::make_unique<base::SettingsStore>(dir.path() / "settings.json");
    if (llmEnabled) settings->setBool("llmEnabled", true);
    session::SessionStore::Dependencies storeDeps;
    storeDeps.sessionsDirectory = [this] { return std::optional(dir.path() / "sessions"); };
    storeDeps.now = [this] { return clock; };
    storeDeps.bus = &bus;
    store = std::make_unique<session::SessionStore>(storeDeps);
    audio::AudioSourceManager::Dependencies sourceDeps;
    sourceDeps.store = settings.get();
    sources = std::make_unique<audio::AudioSourceManager>(std::move(sourceDeps));
  }

  // Today at 15:00 unless told otherwise.
  session::Session add(const std::string& name, session::Date at, int wordCount = 3,
                       std::set<std::string> tags = {}, std::optional<std::string> summary = std::nullopt,
                       std::map<common::SpeakerId, std::string> speakers = {}) {
    // The store takes its time from clock, so the clock is lent to createSession() for the
    // creation date and put back at once. The segment and the updates below run under the
    // fixture's own time.
    const auto saved = clock;
    clock = at;
    auto s = store->createSession(name, session::AudioSource::microphone);
    clock = saved;
    session::TranscriptSegment seg;
    seg.text = words(wordCount);
    // A segment is appended even for a wordCount of 0, and then has empty text.
    store->appendSegment(s.id, seg);
    if (!tags.empty()) store->updateTags(s.id, tags);
    if (summary) store->updateSummary(s.id, *summary);
    for (const auto& [id, speaker] : speakers) store->updateSpeakerName(s.id, id, speaker);
    // Read back from the store, because s is still the session as created, without the segment,
    // tags, summary or speakers.
    return *store->loadSession(s.id);
  }

  // A session only on disk (as another process part writes it), in a state.
  session::Session writeOnDisk(const std::string& name, session::Session::ProcessingState state,
                               std::optional<base::Uuid> id = std::nullopt) {
    // Built by hand and saved whole, which allows a chosen processing state and, through id, a
    // known identity; without one a random id is used.
    session::Session s;
    s.id = id ? *id : base::Uuid::random();
    s.name = name;
    s.createdAt = s.updatedAt = clock;
    s.processingState = state;
    store->saveSession(s);
    return s;
  }

  ui::popover::MenuBarViewModel& build(std::string version = "1.2.3") {
    ui::popover::MenuBarViewModel::Dependencies d;
    d.transcriptState = transcript;
    d.store = store.get();
    d.catalogue = &catalogue;
    d.audioSources = sources.get();
    d.settings = settings.get();
    d.bus = &bus;
    d.mainQueue = &queue;
    d.settingsOpener = &opener;
    d.now = [this] { return clock; };
    d.printLine = [this](const std::string& line) { printed.push_back(line); };
    d.version = std::move(version);
    d.actions.onStartRecording = [this] { calls.push_back("start"); };
    d.actions.onStopRecording = [this] { calls.push_back("stop"); };
    d.actions.quit = [this] { calls.push_back("quit"); };
    // Runs after the defaults, so a test can replace any of them as well as add to them.
    if (configure) configure(d);
    // A second call makes the new view model before the old one is destroyed, and leaves
    // references from the earlier build() dangling.
    model = std::make_unique<ui::popover::MenuBarViewModel>(std::move(d));
    return *model;
  }

  // Declared before the settings and the store, so it is destroyed after them, while their paths
  // lie inside it.
  TempDir dir;
  session::Date clock = localTime(2025, 3, 12, 15);
  base::EventBus bus;
  base::ManualMainQueue queue;
  std::unique_ptr<base::SettingsStore> settings;
  std::unique_ptr<session::SessionStore> store;
  std::unique_ptr<audio::AudioSourceManager> sources;
  std::shared_ptr<session::TranscriptState> transcript = std::make_shared<session::TranscriptState>();
  FakeModelCatalogue catalogue;
  ui::shared::SettingsOpener opener;
  std::vector<std::string> printed, calls;
  // Adds to the dependencies before the view model is made.
  std::function<void(ui::popover::MenuBarViewModel::Dependencies&)> configure;
  // The last member, hence the first destroyed: the bus, queue, store and other members it was
  // given by pointer are still alive then.
  std::unique_ptr<ui::popover::MenuBarViewModel> model;
};

}  // namespace mirel::test
