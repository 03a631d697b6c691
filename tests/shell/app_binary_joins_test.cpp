// A spoken passage recorded through the built binary with Whisper tiny.en's
// real weights: the pipe microphone is fed at real time with espeak-ng
// speech that runs through four chunk joins. The stored transcript is
// compared with the same model's on the whole recording (the session's
// M4A), with the silence gate on and off; both figures are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "base/compression.h"
#include "base/uuid.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session_files.h"
#include "session/session_coding.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"
#include "tray_icon.h"
#include "transcription/whisper_service.h"
#include "whisper/pipeline.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixed text, voice and speed: with its half second of lead the chunks fall
// where they fall every run; the marks at 5, 10, 15 and 20 s lie inside
// sentences, two of them inside words, and one sentence outlasts a chunk.
constexpr const char* kPassage =
    "Good morning, everyone, and thank you for joining the weekly planning meeting. First, the design team will "
    "share the new layout for the settings window before the end of the month. Second, Maria will update the "
    "documentation for the import feature and send it to the reviewers. Third, we need two more people to test "
    "the recording on older laptops. Finally, please write down any questions and bring them to the next meeting "
    "on Thursday afternoon.";

std::optional<base::Uuid> recordingSession(const fs::path& folder) {
  const std::string suffix = ".json.gz";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const auto id = base::Uuid::parse(name.substr(0, name.size() - suffix.size()));
    if (!id) continue;
    if (const auto s = readSession(folder, *id); s && s->isRecording) return id;
  }
  return std::nullopt;
}

// 16 kHz mono floats of an audio file, decoded by the ffmpeg tool.
std::vector<float> decoded(const fs::path& file) {
  const std::string command = "ffmpeg -v error -i '" + file.string() + "' -f f32le -ac 1 -ar 16000 -";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<float> samples;
  if (!pipe) return samples;
  float block[4096];
  std::size_t n = 0;
  while ((n = std::fread(block, sizeof(float), 4096, pipe.get())) > 0) samples.insert(samples.end(), block, block + n);
  return samples;
}

double wordErrorRate(const std::string& reference, const std::string& heard) {
  const auto words = normalisedWords(reference);
  return static_cast<double>(wordEdits(words, normalisedWords(heard))) / static_cast<double>(words.size());
}

// The same model with the application's options over a whole recording.
std::string wholeFileTranscript(const std::vector<float>& samples) {
  static auto pipeline = whisper::Pipeline::load(realTinyEnglishWhisper());
  std::string text;
  for (const auto& result : pipeline->transcribe(samples, transcription::WhisperService::decodingOptions("auto"), {}))
    text += result.text + " ";
  return text;
}

std::string transcriptOf(const session::Session& s, std::string* listing = nullptr) {
  std::string text;
  for (const auto& segment : s.segments) {
    text += segment.text + " ";
    if (listing)
      *listing += "\n  [" + std::to_string(segment.startTime) + ", " + std::to_string(segment.endTime) + "] " + segment.text;
  }
  return text;
}

// What a screen reader finds in the application's windows.
struct Accessible {
  std::string role, name;
  int x = 0, y = 0, w = 0, h = 0;
};

std::vector<Accessible> accessibleObjects(const std::string& window = {}) {
  const std::string said = runCommand("/usr/bin/python3 " MIREL_ACCESSIBLE_OBJECTS +
                                      (window.empty() ? std::string() : " '" + window + "'") + " 2>/dev/null");
  std::vector<Accessible> out;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '|');) fields.push_back(f);
    if (fields.size() != 6) continue;
    out.push_back({fields[0], fields[1], std::atoi(fields[2].c_str()), std::atoi(fields[3].c_str()),
                   std::atoi(fields[4].c_str()), std::atoi(fields[5].c_str())});
  }
  return out;
}

std::string described(const std::vector<Accessible>& objects) {
  std::string out;
  for (const auto& o : objects)
    out += o.role + " '" + o.name + "' " + std::to_string(o.x) + "," + std::to_string(o.y) + " " + std::to_string(o.w) +
           "x" + std::to_string(o.h) + "\n";
  return out;
}

void clickOn(const Accessible& a) {
  runCommand("xdotool mousemove " + std::to_string(a.x + a.w / 2) + " " + std::to_string(a.y + a.h / 2) + " click 1");
}

// The first object `pick` chooses from what is showing, once it shows.
template <class Pick>
std::optional<Accessible> awaitObject(Pick pick, std::string& seen, std::chrono::seconds timeout = 20s) {
  std::optional<Accessible> found;
  eventually([&] {
    const auto objects = accessibleObjects();
    seen = described(objects);
    found = pick(objects);
    return found.has_value();
  }, timeout);
  return found;
}

std::optional<Accessible> named(const std::vector<Accessible>& objects, const std::string& role, const std::string& name) {
  for (const auto& o : objects)
    if (o.role == role && o.name == name && o.w > 0) return o;
  return std::nullopt;
}

// The binary with the real tiny.en folder as the catalogue's "base".
class RealWhisperBinary : public testing::Test {
 protected:
  virtual std::string settingsJson() const = 0;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    if (!PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
    source_.emplace();
    ASSERT_TRUE(source_->loaded()) << source_->error();
    // The catalogue's "base", linked to the real tiny.en folder.
    const fs::path base = home_.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "base";
    fs::create_directories(base);
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
      fs::create_symlink(realTinyEnglishWhisper() / name, base / name);
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json", settingsJson());
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log());
  }
  void TearDown() override {
    if (app_) app_->stop();
  }
  fs::path log() const { return home_.root() / "app.log"; }
  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }

  std::size_t occurrences(const std::string& text) const {
    const std::string all = readFile(log());
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // The recording key until the model has loaded and a session is recording. Each
  // press is answered by one "called" line; a press is repeated only once
  // the last one was answered (refused while the model loads) or lost, so a
  // second press never stops the recording.
  std::optional<base::Uuid> startRecording() {
    const std::string taken = "[Recording] startRecording() called";
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t seen = occurrences(taken);
      runCommand("xdotool key ctrl+alt+space");
      if (!eventually([&] { return occurrences(taken) > seen; }, 10s)) continue;
      if (eventually([&] { return occurrences("Started recording session") > 0; }, 2s)) {
        std::optional<base::Uuid> id;
        eventually([&] { return (id = recordingSession(sessions())).has_value(); });
        return id;
      }
      std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
  }

  IsolatedHome home_;
  std::optional<PipeSource> source_;
  std::unique_ptr<ChildProcess> app_;
};

class AppBinaryJoins : public RealWhisperBinary, public testing::WithParamInterface<bool> {
 protected:
  ScopedEnv level_{"MIREL_LOG_LEVEL", "debug"};  // the silence gate's lines
  std::string settingsJson() const override {
    return std::string(R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
                          "saveSessionAudio": true, "overlayMode": "waveform", "speakerDetectionEnabled": false,
                          "silenceGateEnabled": )") +
           (GetParam() ? "true" : "false") + "}";
  }
};

TEST_P(AppBinaryJoins, TheStoredTranscriptIsAsGoodAsTheWholeRecordings) {
  const std::vector<float> speech = withSilence(0.5, speak(kPassage), 1.5);
  ASSERT_GT(speech.size(), 21u * kSpeechRate) << "the passage runs through four joins";

  const std::optional<base::Uuid> id = startRecording();
  ASSERT_TRUE(id) << readFile(log());
  {
    PipeMicrophone microphone(source_->fifo().c_str(), speech);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 90s));
  }
  std::this_thread::sleep_for(300ms);  // the last block through the sound server
  runCommand("xdotool key ctrl+alt+space");

  std::optional<session::Session> stored;
  ASSERT_TRUE(eventually([&] {
    stored = readSession(sessions(), *id);
    return stored && !stored->isRecording && stored->audioFilePath &&
           stored->processingState == session::Session::ProcessingState::completed;
  }, 120s)) << readFile(log());

  std::string transcript, listing;
  for (const auto& segment : stored->segments) {
    transcript += segment.text + " ";
    listing += "\n  [" + std::to_string(segment.startTime) + ", " + std::to_string(segment.endTime) + "] " + segment.text;
  }
  for (std::size_t i = 1; i < stored->segments.size(); ++i) {
    EXPECT_LE(stored->segments[i - 1].endTime, stored->segments[i].startTime + 1e-6) << "segment " << i;
  }

  // The same model with the application's options over the whole file.
  const std::vector<float> whole = decoded(*stored->audioFilePath);
  ASSERT_GT(whole.size(), 20u * kSpeechRate) << *stored->audioFilePath;
  auto pipeline = whisper::Pipeline::load(realTinyEnglishWhisper());
  std::string reference;
  for (const auto& result : pipeline->transcribe(whole, transcription::WhisperService::decodingOptions("auto"), {}))
    reference += result.text + " ";

  const double stored_wer = wordErrorRate(kPassage, transcript);
  const double whole_wer = wordErrorRate(kPassage, reference);
  std::cout << "silence gate " << (GetParam() ? "on" : "off") << ": stored WER " << stored_wer << " over "
            << stored->segments.size() << " segments, whole-file WER " << whole_wer << listing << "\n  stored: " << transcript
            << "\n  whole:  " << reference << std::endl;
  RecordProperty("stored_word_error_rate", std::to_string(stored_wer));
  RecordProperty("whole_word_error_rate", std::to_string(whole_wer));
  // What the application said about its chunks and the tail, to see where words went.
  std::string told;
  {
    std::istringstream lines(readFile(log()));
    for (std::string line; std::getline(lines, line);) {
      for (const char* topic : {"Hallucination", "Final transcription", "tail", "Silence gate", "Chunk transcription"}) {
        if (line.find(topic) != std::string::npos) {
          told += line + "\n";
          break;
        }
      }
    }
  }
  // Five-second chunks give tiny.en less context than the whole file; joins
  // in pauses and the text before each chunk as its prompt keep all but a
  // word or two.
  EXPECT_LE(stored_wer, whole_wer + 0.03) << transcript << "\n" << reference << "\n" << told;
}

INSTANTIATE_TEST_SUITE_P(SilenceGate, AppBinaryJoins, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("gateOn") : std::string("gateOff"); });

// Steady speech: the passage's pauses shortened until none is longer than
// 0.12 s (a frame is quiet 20 dB under the passage's level, as the chunker
// counts), so no join finds a pause and every cut falls on the mark, mostly
// inside a word; the next chunk hears the last half second again.
class AppBinarySteadySpeech : public RealWhisperBinary {
 protected:
  ScopedEnv level_{"MIREL_LOG_LEVEL", "debug"};  // the chunks' lines
  // Qt's bridge to the accessibility bus, on without a screen reader running.
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  std::string settingsJson() const override {
    return R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
               "saveSessionAudio": true, "overlayMode": "waveform", "speakerDetectionEnabled": false,
               "silenceGateEnabled": false})";
  }
};

TEST_F(AppBinarySteadySpeech, JoinsInsideWordsLoseAndDoubleNoWord) {
  const std::vector<float> steady = withPausesShortened(speak(kSteadyPassage), 6);
  ASSERT_LE(longestPause(steady), 0.2);
  ASSERT_GT(steady.size(), 36u * kSpeechRate) << "the passage runs through six joins and a tail";
  const std::vector<float> speech = withSilence(0.5, steady, 1.5);

  const std::optional<base::Uuid> id = startRecording();
  ASSERT_TRUE(id) << readFile(log());
  {
    PipeMicrophone microphone(source_->fifo().c_str(), speech);
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 120s));
  }
  std::this_thread::sleep_for(300ms);
  runCommand("xdotool key ctrl+alt+space");

  std::optional<session::Session> stored;
  ASSERT_TRUE(eventually([&] {
    stored = readSession(sessions(), *id);
    return stored && !stored->isRecording && stored->audioFilePath &&
           stored->processingState == session::Session::ProcessingState::completed;
  }, 180s)) << readFile(log());

  std::string transcript, listing;
  for (const auto& segment : stored->segments) {
    transcript += segment.text + " ";
    listing += "\n  [" + std::to_string(segment.startTime) + ", " + std::to_string(segment.endTime) + "] " + segment.text;
  }
  std::string chunkLines;
  {
    std::istringstream lines(readFile(log()));
    for (std::string line; std::getline(lines, line);)
      if (line.find("Chunk transcription") != std::string::npos) chunkLines += line + "\n";
  }
  // Joins in speech, each after a cut on the mark.
  EXPECT_GE(occurrences("(after an overlap)"), 6u) << chunkLines;

  const std::vector<float> whole = decoded(*stored->audioFilePath);
  ASSERT_GT(whole.size(), 36u * kSpeechRate) << *stored->audioFilePath;
  auto pipeline = whisper::Pipeline::load(realTinyEnglishWhisper());
  std::string reference;
  for (const auto& result : pipeline->transcribe(whole, transcription::WhisperService::decodingOptions("auto"), {}))
    reference += result.text + " ";
  const double stored_wer = wordErrorRate(kSteadyPassage, transcript);
  const double whole_wer = wordErrorRate(kSteadyPassage, reference);
  std::cout << "steady speech: stored WER " << stored_wer << " over " << stored->segments.size()
            << " segments, whole-file WER " << whole_wer << listing << "\n  stored: " << transcript
            << "\n  whole:  " << reference << std::endl;
  RecordProperty("stored_word_error_rate", std::to_string(stored_wer));
  RecordProperty("whole_word_error_rate", std::to_string(whole_wer));
  EXPECT_LE(stored_wer, whole_wer + 0.03) << transcript << "\n" << reference << "\n" << chunkLines;

  // Transcribed again with the same model, from the actions menu of the
  // session the popover shows after the stop.
  std::string seen;
  const auto sessionActions = [](const auto& o) { return named(o, "push button", "Session Actions"); };
  auto actions = awaitObject(sessionActions, seen, 10s);
  if (!actions) {
    // The popover went away meanwhile (activation moved elsewhere on a busy
    // desktop): the user brings it back from the tray icon.
    clickTrayIcon();
    actions = awaitObject(sessionActions, seen);
  }
  ASSERT_TRUE(actions) << seen << runCommand("xwininfo -root -tree 2>/dev/null | grep -i mirel") << readFile(log());
  clickOn(*actions);
  const auto transcribe = awaitObject([](const auto& o) { return named(o, "menu item", "Transcribe..."); }, seen);
  ASSERT_TRUE(transcribe) << seen;
  clickOn(*transcribe);
  const auto model = awaitObject([](const auto& o) { return named(o, "menu item", "Whisper Base"); }, seen);
  ASSERT_TRUE(model) << seen;
  clickOn(*model);
  const std::string done = "Full re-transcription pipeline complete for session: " + id->toString();
  ASSERT_TRUE(eventually([&] { return occurrences(done) == 1; }, 180s)) << readFile(log());
  const auto again = readSession(sessions(), *id);
  ASSERT_TRUE(again);
  std::string againListing;
  const std::string retranscribed = transcriptOf(*again, &againListing);
  const double again_wer = wordErrorRate(kSteadyPassage, retranscribed);
  std::cout << "re-transcribed: WER " << again_wer << " over " << again->segments.size() << " segments" << againListing
            << std::endl;
  RecordProperty("retranscribed_word_error_rate", std::to_string(again_wer));
  EXPECT_LE(again_wer, whole_wer + 0.03) << retranscribed << "\n" << reference;
  for (std::size_t i = 1; i < again->segments.size(); ++i)
    EXPECT_LE(again->segments[i - 1].endTime, again->segments[i].startTime + 1e-6) << "segment " << i;
}

// The steady passage as an audio file, made into a session from the "+"
// sheet with the same model: the stored transcript is as good as the
// model's over the whole file. The file is chosen in Qt's dialog (no file
// chooser portal answers on the fixtures' bus).
class AppBinaryImport : public RealWhisperBinary, public testing::WithParamInterface<const char*> {
 protected:
  ScopedEnv level_{"MIREL_LOG_LEVEL", "debug"};
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  std::string settingsJson() const override {
    return R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
               "speakerDetectionEnabled": false, "silenceGateEnabled": false})";
  }
};

TEST_P(AppBinaryImport, TheImportedFilesTranscriptIsAsGoodAsTheWholeFiles) {
  const std::vector<float> steady = withPausesShortened(speak(kSteadyPassage), 6);
  ASSERT_LE(longestPause(steady), 0.2);
  const std::vector<float> speech = withSilence(0.5, steady, 1.0);
  const fs::path raw = home_.root() / "talk.f32";
  {
    std::string bytes(reinterpret_cast<const char*>(speech.data()), speech.size() * sizeof(float));
    writeFile(raw, bytes);
  }
  const fs::path file = home_.root() / (std::string("talk.") + GetParam());
  runCommand("ffmpeg -v error -f f32le -ar 16000 -ac 1 -i '" + raw.string() + "' -y '" + file.string() + "'");
  ASSERT_TRUE(fs::exists(file));

  std::string seen;
  const auto plus =
      awaitObject([](const auto& o) { return named(o, "push button", "Create new session manually"); }, seen, 60s);
  ASSERT_TRUE(plus) << seen << readFile(log());
  clickOn(*plus);
  const auto audioTab = awaitObject([](const auto& o) { return named(o, "page tab", "Audio"); }, seen);
  ASSERT_TRUE(audioTab) << seen;
  clickOn(*audioTab);
  // The sheet's large drop area opens the chooser.
  const auto chooser = awaitObject([](const auto& o) { return named(o, "push button", "Choose Audio File"); }, seen);
  ASSERT_TRUE(chooser) << seen;
  clickOn(*chooser);
  std::optional<Accessible> fileName;
  ASSERT_TRUE(eventually([&] {
    fileName = named(accessibleObjects("Choose Audio File"), "text", "File name:");
    return fileName.has_value();
  }, 20s)) << described(accessibleObjects());
  clickOn(*fileName);
  runCommand("xdotool type --delay 10 '" + file.string() + "'");
  runCommand("xdotool key Return");
  // The model: the list under "Don't transcribe" names it second.
  const auto models = awaitObject([](const auto& o) { return named(o, "combo box", "Transcription Model"); }, seen);
  ASSERT_TRUE(models) << seen;
  clickOn(*models);
  const auto entry = awaitObject([&](const std::vector<Accessible>& objects) -> std::optional<Accessible> {
    std::vector<Accessible> items;
    for (const auto& o : objects)
      if (o.role == "list item" && o.x > models->x - 5 && o.x < models->x + 5 && o.y >= models->y) items.push_back(o);
    if (items.size() < 2) return std::nullopt;
    return items[1];
  }, seen);
  ASSERT_TRUE(entry) << seen;
  clickOn(*entry);
  // The box keeps its own name; the choice shows in the transcription that
  // follows (with "Don't transcribe" none would run).
  const auto create = awaitObject([](const auto& o) { return named(o, "push button", "Create"); }, seen);
  ASSERT_TRUE(create) << seen;
  clickOn(*create);

  const std::string done = "Full re-transcription pipeline complete for session: ";
  ASSERT_TRUE(eventually([&] { return occurrences(done) == 1; }, 180s)) << readFile(log());
  const std::string all = readFile(log());
  const auto at = all.find(done) + done.size();
  const auto id = base::Uuid::parse(all.substr(at, all.find('\n', at) - at));
  ASSERT_TRUE(id) << all;
  const auto stored = readSession(sessions(), *id);
  ASSERT_TRUE(stored);
  std::string listing;
  const std::string transcript = transcriptOf(*stored, &listing);
  const std::string reference = wholeFileTranscript(decoded(file));
  const double stored_wer = wordErrorRate(kSteadyPassage, transcript);
  const double whole_wer = wordErrorRate(kSteadyPassage, reference);
  std::cout << GetParam() << " import: stored WER " << stored_wer << " over " << stored->segments.size()
            << " segments, whole-file WER " << whole_wer << listing << "\n  stored: " << transcript
            << "\n  whole:  " << reference << std::endl;
  RecordProperty("stored_word_error_rate", std::to_string(stored_wer));
  RecordProperty("whole_word_error_rate", std::to_string(whole_wer));
  EXPECT_GE(stored->segments.size(), 7u) << "the file runs through six joins";
  for (std::size_t i = 1; i < stored->segments.size(); ++i)
    EXPECT_LE(stored->segments[i - 1].endTime, stored->segments[i].startTime + 1e-6) << "segment " << i;
  EXPECT_LE(stored_wer, whole_wer + 0.03) << transcript << "\n" << reference;
}

INSTANTIATE_TEST_SUITE_P(Formats, AppBinaryImport, ::testing::Values("wav", "mp3"),
                         [](const auto& info) { return std::string(info.param); });

// Holding the dictation key in the middle of a recording whose overlay shows the
// live text: the dictated words are pasted, and neither the recording's
// live text nor its session ever holds the dictation's text. The live text
// is read from the binary's debug lines.
class AppBinaryDictationBesideRecording : public RealWhisperBinary {
 protected:
  std::string settingsJson() const override {
    return R"({"selectedModel": "base", "llmEnabled": false, "audioSource": "microphone",
               "saveSessionAudio": false, "overlayMode": "transcription", "speakerDetectionEnabled": false,
               "silenceGateEnabled": false, "dictateEnabled": true})";
  }
  std::vector<std::string> liveTexts() const {
    std::vector<std::string> out;
    const std::string all = readFile(log());
    const std::string tag = "Recording live text: ";
    for (auto at = all.find(tag); at != std::string::npos; at = all.find(tag, at + 1)) {
      const auto from = at + tag.size();
      out.push_back(all.substr(from, all.find('\n', from) - from));
    }
    return out;
  }
  ScopedEnv level_{"MIREL_LOG_LEVEL", "debug"};
};

TEST_F(AppBinaryDictationBesideRecording, LeavesTheRecordingsLiveTextAndSessionUntouched) {
  // The recording hears both sentences (its first chunk ends in the pause
  // between them, the second is its tail); the dictation only the second.
  const std::vector<float> first = withSilence(0.3, speak("Please send the meeting notes to everyone."), 0.3);
  const std::vector<float> second = speak("Turn left at the next corner.");
  std::vector<float> speech = first;
  speech.insert(speech.end(), second.begin(), second.end());
  const std::size_t secondEnds = speech.size();
  speech.resize(std::max<std::size_t>(speech.size() + kSpeechRate, 7 * kSpeechRate), 0.0f);

  const std::optional<base::Uuid> id = startRecording();
  ASSERT_TRUE(id) << readFile(log());
  const std::string clipboardBefore = runCommand("xclip -o -selection clipboard 2>/dev/null");
  {
    PipeMicrophone microphone(source_->fifo().c_str(), speech);
    ASSERT_TRUE(eventually([&] { return microphone.written() + 1600 >= first.size(); }, 30s));
    runCommand("xdotool keydown super+alt+space");
    ASSERT_TRUE(eventually([&] { return occurrences("Started dictation") == 1; }, 10s)) << readFile(log());
    ASSERT_TRUE(eventually([&] { return microphone.written() >= secondEnds + 3200; }, 30s));
    runCommand("xdotool keyup space keyup alt keyup super");
    ASSERT_TRUE(eventually([&] { return microphone.finished(); }, 30s));
  }
  std::string dictated;
  ASSERT_TRUE(eventually([&] {
    dictated = runCommand("xclip -o -selection clipboard 2>/dev/null");
    return !dictated.empty() && dictated != clipboardBefore;
  }, 60s)) << readFile(log());
  while (!dictated.empty() && (dictated.back() == '\n' || dictated.back() == ' ')) dictated.pop_back();
  runCommand("xdotool key ctrl+alt+space");

  std::optional<session::Session> stored;
  ASSERT_TRUE(eventually([&] {
    stored = readSession(sessions(), *id);
    return stored && !stored->isRecording && stored->processingState == session::Session::ProcessingState::completed;
  }, 60s)) << readFile(log());
  const auto texts = liveTexts();
  std::cout << "dictated: \"" << dictated << "\"; live texts:";
  for (const auto& t : texts) std::cout << " \"" << t << "\"";
  std::cout << std::endl;
  EXPECT_FALSE(texts.empty()) << "the recording's chunks reach its live text";
  for (const auto& t : texts) EXPECT_NE(t, dictated) << "the dictation reached the recording's live text";
  ASSERT_FALSE(stored->segments.empty());
  // The recording heard both sentences itself, each once: the dictated one
  // was not added to its session a second time.
  std::string transcript, listing;
  for (const auto& segment : stored->segments) {
    transcript += segment.text + " ";
    listing += "\n  [" + std::to_string(segment.startTime) + ", " + std::to_string(segment.endTime) + "] " + segment.text;
  }
  const auto heard = normalisedWords(transcript);
  for (const char* word : {"meeting", "corner"})
    EXPECT_EQ(std::count(heard.begin(), heard.end(), word), 1) << word << " in" << listing;
}

}  // namespace
}  // namespace mirel::test
