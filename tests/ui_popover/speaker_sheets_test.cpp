// The speaker menu (a pure table), the "Change Speaker Name" sheet and voice
// profiles made from a session: the real store and profile store on a
// temporary folder, M4A audio made by ffmpeg, a diarization service that
// runs the real speaker-audio cut with scripted model steps.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/audio_utils.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "speakers/toolkit_diarization_service.h"
#include "speakers/voice_profile_store.h"
#include "transcript_editing_fixture.h"
#include "ui/popover/session/speaker_menu.h"
#include "ui/popover/session/speaker_sheets.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using ui::popover::SpeakerMenuEntry;
using Kind = SpeakerMenuEntry::Kind;

// Each call makes a new random id, so two profiles with the same name still differ.
speakers::VoiceProfile profileNamed(std::string name) {
  speakers::VoiceProfile p;
  p.id = base::Uuid::random();
  p.name = std::move(name);
  return p;
}

// A session in which speaker 2 talks for the given time, from second 1, and speaker 1 for the
// first second. The two flags leave out the audio path or the segments; the path is only a value
// and no such file is needed.
session::Session withSpeech(double seconds, bool audio = true, bool segments = true) {
  session::Session s;
  s.id = base::Uuid::random();
  if (audio) s.audioFilePath = "/tmp/audio.m4a";
  if (segments) s.speakerSegments = std::vector<session::SpeakerSegment>{{2, 1.0, 1.0 + seconds}, {1, 0, 1}};
  return s;
}

// Flattens menu entries to their texts, with "---" for a divider, so a whole menu can be compared
// in one line.
std::vector<std::string> texts(const std::vector<SpeakerMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.kind == Kind::divider ? "---" : e.text);
  return out;
}

TEST(SpeakerMenu, NamesAndEntries) {
  // The second profile bears the name that speaker id 2 shows by default, since names count from
  // 1: id 2 is "Speaker 3". That is what gets it the check mark below.
  const std::vector<speakers::VoiceProfile> none, two{profileNamed("Ann"), profileNamed("Speaker 3")};
  auto s = withSpeech(2.96);
  EXPECT_EQ(ui::popover::speakerDisplayName(s, 2), "Speaker 3");
  // Adding 1 to the largest signed id must not overflow: the name shows 2 to the power of 63, one
  // more than INT64_MAX.
  EXPECT_EQ(ui::popover::speakerDisplayName(s, INT64_MAX), "Speaker 9223372036854775808");

  auto menu = ui::popover::buildSpeakerMenu(s, 2, &two);
  EXPECT_EQ(texts(menu.changeSpeaker), (std::vector<std::string>{"Ann", "Speaker 3", "---", "Custom Name…"}));
  EXPECT_FALSE(menu.changeSpeaker[0].checked);
  EXPECT_TRUE(menu.changeSpeaker[1].checked);
  EXPECT_EQ(menu.changeSpeaker[1].symbol, "checkmark");

  menu = ui::popover::buildSpeakerMenu(s, 2, &none);
  // Without profiles there is no divider either, so the custom name entry moves up to index 0.
  EXPECT_EQ(texts(menu.changeSpeaker), (std::vector<std::string>{"Custom Name…"}));

  struct Case {
    const char* name;
    session::Session session;
    std::vector<std::string> expected;
  };
  const std::string enable = "Enable \"Save Session Audio\" in settings to create voice profiles";
  // The first two cases sit on either side of the limit. 2.96 s is displayed as 3.0s after
  // rounding yet refused, so the comparison uses the exact length and not the displayed one;
  // exactly 3.0 s is accepted.
  const Case cases[] = {
      {"2.96 s", withSpeech(2.96), {"Not enough audio (3.0s, need 3s+)", "Total speaking time: 3.0s"}},
      {"3.0 s", withSpeech(3.0), {"Create Voice Profile", "Total speaking time: 3.0s"}},
      {"no audio", withSpeech(5, false), {enable}},
      {"no speaker segments", withSpeech(5, true, false), {enable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(ui::popover::buildSpeakerMenu(c.session, 2, &none).voiceProfile), c.expected);
  }
  // A German locale (its decimal comma) leaves the texts alone. Made here
  // when the machine has none installed.
  TempDir locales;
  // setlocale returns null when the locale is not installed. localedef then builds one in the
  // temporary folder, and LOCPATH tells the C library to look there.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    const std::string made = "localedef -i de_DE -f UTF-8 '" + (locales.path() / "de_DE.UTF-8").string() + "' 2>/dev/null";
    if (std::system(made.c_str()) == 0) ::setenv("LOCPATH", locales.path().c_str(), 1);
  }
  // Tried again because the locale may have just been made. If it still fails, the case is skipped
  // with a note and the test does not fail.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    char comma[16];
    std::snprintf(comma, sizeof comma, "%.1f", 2.5);
    // Proves that the decimal comma is really in force, or the next check would pass without
    // testing anything.
    EXPECT_STREQ(comma, "2,5");
    EXPECT_EQ(texts(ui::popover::buildSpeakerMenu(withSpeech(2.96), 2, &none).voiceProfile), cases[0].expected);
    // The locale belongs to the whole process, so it is put back for the checks and tests that
    // follow.
    std::setlocale(LC_ALL, "C");
  } else {
    std::fprintf(stderr, "No German locale could be made; the decimal-comma case did not run\n");
  }
  ::unsetenv("LOCPATH");
  // Without a profile store: the rename entry only.
  menu = ui::popover::buildSpeakerMenu(s, 2, nullptr);
  EXPECT_EQ(texts(menu.changeSpeaker), (std::vector<std::string>{"Custom Name…"}));
  EXPECT_TRUE(menu.voiceProfile.empty());
}

// A diarization service with the real speaker-audio cut and scripted model
// steps, each holdable until released; it records the threads it ran on.
class FakeDiarization final : public speakers::SpeakerDiarizationService {
 public:
  // Fills the toolkit slot of the real service. It reports no models and throws when asked for
  // one, so only work that needs no model, such as cutting the audio, can go through real_.
  struct NoToolkit final : speakers::DiarizationToolkit {
    std::optional<fs::path> modelFolder() const override { return std::nullopt; }
    bool modelsPresent() const override { return false; }
    std::unique_ptr<speakers::OfflineDiarizer> prepareOffline(const speakers::OfflineConfig&) override {
      throw std::runtime_error("unused");
    }
    std::shared_ptr<const speakers::ModelPair> loadModelPair() override { throw std::runtime_error("unused"); }
    std::unique_ptr<speakers::OnlineDiarizer> makeOnline(const speakers::RealtimeConfig&,
                                                         const std::shared_ptr<const speakers::ModelPair>&) override {
      throw std::runtime_error("unused");
    }
  };
  FakeDiarization(base::SettingsStore& settings, base::EventBus& bus, base::MainQueue& queue)
      : real_({std::make_unique<NoToolkit>(), &settings, &bus, &queue, [](std::string_view) {}}) {}

  // Locked because the state can be asked for on one thread while a worker changes it in
  // prepareModels().
  State state() const override {
    std::lock_guard lock(mutex_);
    return {ready_ ? State::Kind::ready : State::Kind::notReady, ""};
  }
  void prepareModels() override {
    // step() takes the same non-recursive mutex, so it has to run before the lock below. It also
    // means that a held "prepare" leaves the service not ready until it is released.
    step("prepare");
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override { return {}; }
  std::vector<float> extractSpeakerAudio(common::SpeakerId id, std::span<const float> samples,
                                         const std::vector<session::SpeakerSegment>& segments, double rate) override {
    // The hold comes before the cut, so a test can cancel before the speaker's audio has been
    // extracted.
    step("extract");
    return real_.extractSpeakerAudio(id, samples, segments, rate);
  }
  std::vector<float> extractEmbedding(std::span<const float> samples) override {
    step("embed");
    // At 16 kHz, 48000 samples are 3 seconds. 40000 samples give an error that names 2.5 seconds;
    // 48000 or more give the fixed vector the tests compare with.
    if (samples.size() < 48000) throw speakers::DiarizationError::audioTooShort(3, samples.size() / 16000.0);
    return {0.25f, 0.5f, 0.75f};
  }

  void setReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
  }
  // Names the one step that will stop when it is reached. Set it before the work starts, or a step
  // already passed cannot be caught.
  void hold(std::string stepName) {
    std::lock_guard lock(mutex_);
    held_ = std::move(stepName);
  }
  // Waits until the held step was reached.
  bool waitHeld() {
    std::unique_lock lock(mutex_);
    // The wait ends with false after 20 seconds, so work that never reaches the step fails the
    // test and does not hang it. reached_ is not reset, so one instance serves one hold.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_; });
  }
  void release() {
    {
      // The inner block drops the lock before the notification, so the woken worker can take it at
      // once.
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    cv_.notify_all();
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // Notes the calling thread and, if this is the held step, reports that it was reached and blocks
  // until the name changes. The condition is tested again on each wake-up, so a stray one does not
  // let the step go on.
  void step(const std::string& name) {
    std::unique_lock lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    if (held_ != name) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return held_ != name; });
  }
  speakers::ToolkitDiarizationService real_;
  // Mutable because the const readers state() and threads() have to lock it too.
  mutable std::mutex mutex_;
  // Shared by the test, waiting for a step to be reached, and the worker, waiting to be released;
  // hence notify_all in both directions.
  std::condition_variable cv_;
  bool ready_ = false, reached_ = false;
  std::string held_;
  std::vector<std::thread::id> threads_;
};

// An editing fixture with a real profile store and the scripted diarization service wired into the
// view model. Workers run on the pool and their results come back through the queue, which moves
// on only when the test runs it in until() or playFor().
class ProfileFixture : public EditingFixture {
 public:
  ProfileFixture() {
    profiles = std::make_unique<speakers::VoiceProfileStore>(dir.path() / "voice_profiles");
    diarization = std::make_shared<FakeDiarization>(*settings, bus, queue);
    // Assigned before build(), so that the model is made with these dependencies.
    configure = [this](ui::popover::MenuBarViewModel::Dependencies& d) {
      d.voiceProfiles = profiles.get();
      d.diarization = diarization;
      d.taskPool = &pool;
      // Called from worker threads, so the list is guarded by a mutex. The thread id is kept to
      // show later where the step ran.
      d.voiceProfileWorkerTrace = [this](std::string_view step) {
        std::lock_guard lock(traceMutex);
        traced.emplace_back(std::string(step), std::this_thread::get_id());
      };
    };
    build();
    sheets = model->speakers();
    // Keeps the order of the status texts. The signal also fires for other changes, so empty texts
    // and repeats of the last one are dropped.
    QObject::connect(sheets, &ui::popover::SpeakerSheets::changed, [this] {
      const auto status = sheets->voiceProfileCreationStatus().toStdString();
      if (!status.empty() && (statuses.empty() || statuses.back() != status)) statuses.push_back(status);
    });
  }
  // A test that ends early may leave a worker blocked in a held step. Releasing it here lets the
  // worker finish while the fixture's members still exist.
  ~ProfileFixture() { diarization->release(); }

  // `seconds` of 16 kHz mono tone as M4A.
  std::string audio(double seconds) {
    // The counter gives each file its own name, so a second session in the same test does not
    // overwrite the first one's audio.
    const auto path = dir.path() / ("audio" + std::to_string(++files) + ".m4a");
    const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=16000:duration=" +
                                std::to_string(seconds) + " -ac 1 -c:a aac '" + path.string() + "'";
    // A missing or failing ffmpeg is reported here with its command, rather than later as an odd
    // audio error.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path.string();
  }
  // Speaker 0 speaks `speech` seconds from 0; speaker 1 one second after.
  session::Session session(double audioSeconds, std::vector<session::SpeakerSegment> turns) {
    // The transcript is the same two short lines each time; the speaking time that matters for a
    // profile comes from the turns passed in. The session is selected as well, since the sheets
    // work on the selected one.
    auto s = make("S", {{"hello", 0, 0, 1}, {"there", 1, 1, 2}}, std::move(turns), audio(audioSeconds));
    model->setSelectedSession(s);
    return s;
  }
  template <class P>
  bool until(P done) {
    // Runs the queue on the test's own thread until the condition holds, or gives up after 20
    // seconds. Results of workers arrive only this way, so a plain sleep would wait in vain.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      queue.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Runs the queue for the whole span with no early end. It serves to show that something does not
  // happen, where until() has nothing to wait for.
  void playFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      queue.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // True once the work has stopped, whether it succeeded or failed; the caller still has to check
  // the error text.
  bool finished() {
    return until([this] { return !sheets->isCreatingVoiceProfile(); });
  }
  std::vector<std::string> wavFiles() const {
    std::vector<std::string> out;
    // The folder may not exist while nothing has been saved, and a directory iterator would throw
    // on it.
    if (!fs::exists(dir.path() / "voice_profiles")) return out;
    for (const auto& e : fs::directory_iterator(dir.path() / "voice_profiles"))
      if (e.path().extension() == ".wav") out.push_back(e.path().string());
    return out;
  }

  base::TaskPool pool{2};
  std::unique_ptr<speakers::VoiceProfileStore> profiles;
  std::shared_ptr<FakeDiarization> diarization;
  ui::popover::SpeakerSheets* sheets = nullptr;
  std::vector<std::string> statuses;
  std::mutex traceMutex;
  std::vector<std::pair<std::string, std::thread::id>> traced;
  int files = 0;
};

// Runs a short script and returns its first line of output, or "failed" if python3 ends with an
// error. The script stands in single quotes in the shell command, so it may contain double quotes
// only.
std::string python(const std::string& script) {
  const auto out = fs::temp_directory_path() / ("wave-" + base::Uuid::random().toString());
  const std::string command = "python3 -c '" + script + "' > '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return "failed";
  std::ifstream in(out);
  std::string text;
  std::getline(in, text);
  fs::remove(out);
  return text;
}

TEST(SpeakerRename, SheetTrimsAndRefusesBlanks) {
  ProfileFixture f;
  const auto s = f.session(5, {{0, 0, 1}, {1, 1, 2}});
  auto* sheets = f.sheets;
  EXPECT_EQ(sheets->speakerLabel(2), "[Speaker 3]");
  // "Custom Name…" is the entry after the divider only with profiles.
  sheets->chooseMenuEntry(2, "change", 0);
  EXPECT_TRUE(sheets->showRenameSpeakerSheet());
  EXPECT_EQ(sheets->renameSpeakerName(), "Speaker 3");

  sheets->setRenameSpeakerName(" \t ");
  EXPECT_FALSE(sheets->canSaveSpeakerName());
  // Saving is called although canSaveSpeakerName() is false: the method has to refuse by itself,
  // keep the sheet open and write nothing.
  sheets->saveSpeakerName();
  EXPECT_TRUE(sheets->showRenameSpeakerSheet());
  EXPECT_TRUE(f.store->loadSession(s.id)->speakerNames.empty());

  sheets->setRenameSpeakerName("  Ann  ");
  sheets->saveSpeakerName();
  EXPECT_FALSE(sheets->showRenameSpeakerSheet());
  // The outer blanks are gone, and the name is filed under the speaker's id and not under the old
  // display name.
  EXPECT_EQ(f.store->loadSession(s.id)->speakerNames.at(2), "Ann");

  sheets->beginRenameSpeaker(s.id, 1, "Speaker 2");
  sheets->setRenameSpeakerName("Bob");
  sheets->cancelRenameSpeaker();
  EXPECT_FALSE(sheets->showRenameSpeakerSheet());
  // Cancelling clears the typed name and the speaker, so nothing is carried over to the next time
  // the sheet opens.
  EXPECT_EQ(sheets->renameSpeakerName(), "");
  EXPECT_FALSE(sheets->renameSpeakerId());
  EXPECT_EQ(f.store->loadSession(s.id)->speakerNames.count(1), 0u);
}

TEST(SpeakerRename, ChoosingAProfileRenamesInThisSessionOnly) {
  ProfileFixture f;
  f.profiles->createProfile("Zoe", {1.0f}, std::nullopt, 4);
  // A second session with the same speaker ids. A rename that was not bound to its session would
  // show up here.
  const auto other = f.make("Other", {{"a", 0, 0, 1}, {"b", 1, 1, 2}});
  const auto s = f.session(5, {{0, 0, 1}});
  const auto entries = f.sheets->menuEntries(0);
  ASSERT_EQ(entries[0].toMap()["text"].toString(), "Zoe");
  f.sheets->chooseMenuEntry(0, "change", 0);
  EXPECT_EQ(f.store->loadSession(s.id)->speakerNames.at(0), "Zoe");
  EXPECT_TRUE(f.store->loadSession(other.id)->speakerNames.empty());
  // Choosing a profile uses its name and makes no new profile.
  EXPECT_EQ(f.profiles->profiles().size(), 1u);
}

TEST(VoiceProfileFromSession, KeepsTheFirstTenSecondsAndNamesTheSpeaker) {
  struct Case {
    const char* name;
    double speech;
    std::uint64_t bytes;
    double duration;
  };
  // Sizes are a 44 byte header plus 2 bytes a sample at 16 kHz. 45 s is cut to 10 s: 160000
  // samples, 320000 + 44 = 320044. 6.5 s is kept whole: 104000 samples, 208000 + 44 = 208044.
  const Case cases[] = {{"45 s", 45, 320044, 10.0}, {"6.5 s", 6.5, 208044, 6.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFixture f;
    // The audio is 2 seconds longer than the speech, so there is room for speaker 1 and the
    // encoder cannot leave the turn short.
    const auto s = f.session(c.speech + 2, {{0, 0, c.speech}, {1, c.speech, c.speech + 1}});
    f.sheets->beginCreateVoiceProfile(s, 0);
    EXPECT_EQ(f.sheets->voiceProfileName(), "Speaker 1");
    EXPECT_EQ(f.sheets->voiceProfileSpeakerText(), "From Speaker 1 in this recording");
    // The blanks check that the name is trimmed for the profile and for the session's speaker
    // alike.
    f.sheets->setVoiceProfileName("  Ann  ");
    f.sheets->createVoiceProfile();
    ASSERT_TRUE(f.finished());
    EXPECT_EQ(f.sheets->voiceProfileError(), "");
    EXPECT_FALSE(f.sheets->showCreateVoiceProfileSheet());
    ASSERT_EQ(f.profiles->profiles().size(), 1u);
    const auto& p = f.profiles->profiles()[0];
    EXPECT_EQ(p.name, "Ann");
    EXPECT_DOUBLE_EQ(p.audioDuration, c.duration);
    EXPECT_EQ(p.embedding, (std::vector<float>{0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(f.store->loadSession(s.id)->speakerNames.at(0), "Ann");
    const auto wavs = f.wavFiles();
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_EQ(fs::file_size(wavs[0]), c.bytes);
    // Reads the file with another WAV reader, so a wrong header is noticed even if the size is
    // right. For 320044 bytes it must find 160000 frames.
    EXPECT_EQ(python("import wave; w = wave.open(\"" + wavs[0] +
                     "\"); print(w.getnchannels(), w.getframerate(), w.getnframes())"),
              "1 16000 " + std::to_string((c.bytes - 44) / 2));
    // The service starts out not ready, so the full sequence appears, including the step that
    // prepares the models.
    EXPECT_EQ(f.statuses, (std::vector<std::string>{"Loading audio...", "Preparing models...",
                                                    "Extracting speaker audio...", "Analyzing voice...",
                                                    "Saving profile..."}));
    // Loading and encoding ran off the main thread.
    std::lock_guard lock(f.traceMutex);
    // Two steps were traced, and neither may have run on the thread of this test.
    ASSERT_EQ(f.traced.size(), 2u);
    for (const auto& [step, thread] : f.traced) EXPECT_NE(thread, std::this_thread::get_id()) << step;
  }
}

TEST(VoiceProfileFromSession, ManyShortTurnsKeepTheSameTenSecondsAsTheWholeCut) {
  // A turn past the end and a reversed one come first; then 2-second turns.
  std::vector<session::SpeakerSegment> turns{{0, 50, 60}, {0, 9, 8}};
  // Twelve turns of 2 seconds, starting every 2.5 seconds from 0 to 27.5. That is 24 seconds of
  // speech, of which the first five turns make up the ten that are kept.
  for (int i = 0; i < 12; ++i) turns.push_back({0, i * 2.5, i * 2.5 + 2});
  turns.push_back({1, 29, 30});
  ProfileFixture f;
  // Skips the preparing step, which plays no part in this comparison.
  f.diarization->setReady(true);
  const auto s = f.session(30, turns);
  // The reference: all turns are cut in one go and then shortened to 160000 samples, 10 seconds at
  // 16 kHz. The sheet may stop early but has to arrive at the same samples.
  auto whole = f.diarization->extractSpeakerAudio(0, *f.store->loadAudioSamples(s), turns, 16000);
  whole.resize(160000);
  const std::string expected = audio::AudioUtils::createWAVData(whole);
  f.sheets->beginCreateVoiceProfile(s, 0);
  f.sheets->createVoiceProfile();
  ASSERT_TRUE(f.finished());
  const auto wavs = f.wavFiles();
  ASSERT_EQ(wavs.size(), 1u);
  std::ifstream in(wavs[0], std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a failure does not print two large binary strings.
  EXPECT_TRUE(written == expected);
  EXPECT_DOUBLE_EQ(f.profiles->profiles()[0].audioDuration, 10.0);
}

TEST(VoiceProfileFromSession, ReadyModelsSkipPreparing) {
  ProfileFixture f;
  // With the models ready from the start, the list below has four texts, without "Preparing
  // models...".
  f.diarization->setReady(true);
  const auto s = f.session(6, {{0, 0, 4}});
  f.sheets->beginCreateVoiceProfile(s, 0);
  f.sheets->createVoiceProfile();
  ASSERT_TRUE(f.finished());
  EXPECT_EQ(f.statuses, (std::vector<std::string>{"Loading audio...", "Extracting speaker audio...",
                                                  "Analyzing voice...", "Saving profile..."}));
}

TEST(VoiceProfileFromSession, FailuresKeepTheSheetOpenAndStoreNothing) {
  struct Case {
    const char* name;
    double audioSeconds;
    std::vector<session::SpeakerSegment> turns;
    bool deleteAudio;
    std::string error;
  };
  // The errors state the usable speech. In the first case the second turn is cut off at the end of
  // the 20 s audio: 2 + 0.5 = 2.5. In the last, the reversed turn and the one beyond 6 s add
  // nothing, which leaves 2.0.
  const Case cases[] = {
      {"segments past the end", 20, {{0, 0, 2}, {0, 19.5, 21}}, false,
       "Failed: Audio too short: need at least 3 seconds, got 2.5 seconds"},
      {"audio deleted", 6, {{0, 0, 5}}, true, "Failed: Failed to load session audio file"},
      {"reversed and out-of-range turns", 6, {{0, 4, 1}, {0, 30, 40}, {0, 0, 2}}, false,
       "Failed: Audio too short: need at least 3 seconds, got 2.0 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFixture f;
    const auto s = f.session(c.audioSeconds, c.turns);
    // Removed after the session was made, so the path is still set and the failure comes from
    // loading the file.
    if (c.deleteAudio) fs::remove(*s.audioFilePath);
    // The session file is compared byte for byte afterwards, which catches even a save that
    // changes nothing visible.
    const auto before = f.bytesOf(s.id);
    f.sheets->beginCreateVoiceProfile(s, 0);
    f.sheets->createVoiceProfile();
    ASSERT_TRUE(f.finished());
    EXPECT_EQ(f.sheets->voiceProfileError().toStdString(), c.error);
    EXPECT_TRUE(f.sheets->showCreateVoiceProfileSheet());
    // The name and the speaker survive the failure, so the user can try again from the same sheet.
    EXPECT_TRUE(f.sheets->canCreateVoiceProfile());
    EXPECT_TRUE(f.profiles->profiles().empty());
    EXPECT_EQ(f.bytesOf(s.id), before);
  }
}

TEST(VoiceProfileFromSession, ValidationTexts) {
  ProfileFixture f;
  auto s = f.make("S", {{"a", 0, 0, 1}, {"b", 1, 1, 2}});
  // No sheet was begun, so there is a name but no session. The checks run in order: session, then
  // speaker, then speaker data.
  f.sheets->setVoiceProfileName("Ann");
  f.sheets->createVoiceProfile();
  EXPECT_EQ(f.sheets->voiceProfileError(), "No session selected");
  f.sheets->beginCreateVoiceProfile(s, std::nullopt);
  f.sheets->setVoiceProfileName("Ann");
  f.sheets->createVoiceProfile();
  EXPECT_EQ(f.sheets->voiceProfileError(), "No speaker selected");
  // The speaker is known now, but the session was made without speaker turns. The name needs no
  // setting, as beginning with a speaker fills it in.
  f.sheets->beginCreateVoiceProfile(s, 0);
  f.sheets->createVoiceProfile();
  EXPECT_EQ(f.sheets->voiceProfileError(), "Speaker detection data not available for this session");
  // White space alone, a line break included, counts as no name.
  f.sheets->setVoiceProfileName(" \n ");
  EXPECT_FALSE(f.sheets->canCreateVoiceProfile());
}

TEST(VoiceProfileFromSession, ADeletedSessionKeepsTheProfileAndGetsNoFile) {
  ProfileFixture f;
  const auto s = f.session(6, {{0, 0, 5}});
  // Stops the work after the speaker's audio has been cut, so the session can be deleted while its
  // profile is still being made.
  f.diarization->hold("embed");
  f.sheets->beginCreateVoiceProfile(s, 0);
  f.sheets->createVoiceProfile();
  ASSERT_TRUE(f.diarization->waitHeld());
  // Deselected before it is deleted, so the model no longer holds the session when the work goes
  // on.
  f.model->clearSelectedSession();
  f.store->deleteSession(s.id);
  f.diarization->release();
  ASSERT_TRUE(f.finished());
  EXPECT_EQ(f.profiles->profiles().size(), 1u);
  // Naming the speaker is the last step and would save the session. It must not bring the deleted
  // file back.
  EXPECT_FALSE(fs::exists(f.fileOf(s.id)));
}

TEST(VoiceProfileFromSession, CancelAtEachHeldStepStoresNothing) {
  // One round for each step at which a worker can be held, with a new fixture each time because a
  // hold serves only once.
  for (const char* step : {"prepare", "extract", "embed"}) {
    SCOPED_TRACE(step);
    ProfileFixture f;
    const auto s = f.session(8, {{0, 0, 6}, {1, 6, 7}});
    const auto before = f.bytesOf(s.id);
    f.diarization->hold(step);
    f.sheets->beginCreateVoiceProfile(s, 0);
    f.sheets->setVoiceProfileName("Ann");
    f.sheets->createVoiceProfile();
    // The worker is now certain to be inside the step, so the cancel below falls in the middle of
    // the work and not before or after it.
    ASSERT_TRUE(f.diarization->waitHeld());
    f.sheets->cancelCreateVoiceProfile();
    // Reopened for the other speaker: its own name and no status of the old work.
    f.sheets->beginCreateVoiceProfile(s, 1);
    // The old work now runs on although it was cancelled, and its late results must be thrown
    // away.
    f.diarization->release();
    // Nothing is expected to happen, so there is no condition to wait for; the queue is run for a
    // fixed time to let stray results arrive.
    f.playFor(std::chrono::milliseconds(300));
    EXPECT_EQ(f.sheets->voiceProfileName(), "Speaker 2");
    EXPECT_EQ(f.sheets->voiceProfileCreationStatus(), "");
    EXPECT_FALSE(f.sheets->isCreatingVoiceProfile());
    EXPECT_TRUE(f.profiles->profiles().empty());
    // The sound file is checked as well as the list, since a file could have been written without
    // its profile being added.
    EXPECT_TRUE(f.wavFiles().empty());
    EXPECT_EQ(f.bytesOf(s.id), before);
  }
}

}  // namespace
}  // namespace mirel::test
