/*
 * Runs the speaker menu and its two sheets, one renaming a speaker and one making a voice profile
 * from the speaker's audio. Menu choices either write a name to the store at once or open a sheet,
 * which remembers the session and speaker it was opened for. Creating a profile loads, cuts and
 * analyses audio on a task pool, and its status and result come back through the main queue. Each
 * run has a number and a stop source, so callbacks from a cancelled or replaced run change
 * nothing. Sheet state is touched only in methods and queue callbacks, not by the worker.
 */
#include "ui/popover/session/speaker_sheets.h"

#include <QVariantMap>
#include <algorithm>
#include <span>

#include "audio/audio_utils.h"
#include "audio/voice_profile_creation_error.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/task_pool.h"
#include "session/session_store.h"
#include "speakers/speaker_diarization_service.h"
#include "speakers/voice_profile_store.h"
#include "text/unicode_text.h"
#include "ui/popover/session/speaker_menu.h"

namespace mirel::ui::popover {

namespace {

const base::Logger& logger() {
  static const base::Logger log("MenuBarView");
  return log;
}

// Thrown on the worker when the request was stopped; never shown.
struct Stopped {};

// There is no default case, so a kind without a case of its own is reported as "text".
const char* kindName(SpeakerMenuEntry::Kind kind) {
  switch (kind) {
    case SpeakerMenuEntry::Kind::profile: return "profile";
    case SpeakerMenuEntry::Kind::divider: return "divider";
    case SpeakerMenuEntry::Kind::customName: return "customName";
    case SpeakerMenuEntry::Kind::createProfile: return "createProfile";
    case SpeakerMenuEntry::Kind::text: break;
  }
  return "text";
}

// The speaker's audio as the service cuts it, of which only the first
// kMaxProfileSamples are kept: cut from the fewest leading turns that give
// them, so a long session never holds a second copy of most of its audio.
// Whenever the short cut could differ (too little audio, turns out of
// range, odd listed times) the whole list goes to the service, which then
// answers, or refuses, as for the whole list.
std::vector<float> cutSpeakerAudio(speakers::SpeakerDiarizationService& service, common::SpeakerId speakerId,
                                   std::span<const float> samples, const std::vector<session::SpeakerSegment>& segments) {
  constexpr double kRate = SpeakerSheets::kSampleRate;
  // The kept length in seconds, used to guess how many turns are enough; the sample count of the
  // real cut decides in the end.
  constexpr double kKeptSeconds = static_cast<double>(SpeakerSheets::kMaxProfileSamples) / kRate;
  std::vector<session::SpeakerSegment> own;
  double listed = 0;
  for (const auto& s : segments) {
    if (s.speakerId != speakerId) continue;
    own.push_back(s);
    // Times before the start of the recording count as 0, so a turn listed from -1 to 2 adds 2
    // seconds, not 3.
    listed += std::max(0.0, s.endTime) - std::max(0.0, s.startTime);
  }
  // Below the minimum, the shortcut is skipped and the service judges the whole list itself.
  if (listed >= kMinVoiceProfileSeconds) {
    std::size_t count = 0;
    double covered = 0;
    // Takes leading turns until their listed times reach the kept length. If 10 seconds were kept
    // and each turn lasted 4, count would stop at 3, with 12 seconds covered.
    while (count < own.size() && covered < kKeptSeconds) {
      covered += std::max(0.0, own[count].endTime) - std::max(0.0, own[count].startTime);
      ++count;
    }
    // A prefix can yield less audio than its times promise, so the result is checked and the
    // prefix doubled until it suffices, for example 3, 6, then 12 turns. Doubling keeps the number
    // of repeated cuts small. Once count reaches all of the speaker's turns the loop ends and the
    // call at the bottom takes over.
    while (count < own.size()) {
      const std::vector<session::SpeakerSegment> prefix(own.begin(), own.begin() + static_cast<long>(count));
      try {
        auto voice = service.extractSpeakerAudio(speakerId, samples, prefix, kRate);
        if (voice.size() >= SpeakerSheets::kMaxProfileSamples) return voice;
      } catch (const speakers::DiarizationError&) {
        // Too little in the prefix: more turns below.
      }
      count = std::min(own.size(), count * 2);
    }
  }
  return service.extractSpeakerAudio(speakerId, samples, segments, kRate);
}

}  // namespace

// One run of the profile work, kept on the main side. The worker gets copies and a stop token, so
// this object may be destroyed while the worker is still busy.
struct SpeakerSheets::Request {
  std::uint64_t number;
  base::Uuid sessionId;
  common::SpeakerId speakerId;
  std::vector<session::SpeakerSegment> segments;
  // The name the sheet held when the work started: used if the field is
  // blank when the work ends.
  std::string startName;
  std::stop_source stop;
};

// What a finished worker hands to the main queue. All three values describe the same shortened
// audio, and the duration is in seconds.
struct SpeakerSheets::Made {
  std::vector<float> embedding;
  std::string wav;
  double duration = 0;
};

SpeakerSheets::SpeakerSheets(Context context, QObject* parent) : QObject(parent), c_(std::move(context)) {
  // Ensures there is a service to call, so the worker can use it without a null test.
  if (!c_.diarization) c_.diarization = speakers::makeNoSpeakerDiarization();
}

SpeakerSheets::~SpeakerSheets() {
  // Does not wait for the worker. It ends at its next check, and its queued callbacks find alive_
  // gone before they touch this object.
  if (request_) request_->stop.request_stop();
}

// ---------------------------------------------------------------- menu

QVariantList SpeakerSheets::menuEntries(qlonglong speakerId) const {
  QVariantList out;
  const auto shown = c_.shownSession ? c_.shownSession() : std::nullopt;
  if (!shown) return out;
  const auto menu = buildSpeakerMenu(*shown, speakerId, c_.profiles ? &c_.profiles->profiles() : nullptr);
  const auto add = [&out](const char* section, const std::vector<SpeakerMenuEntry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // The index counts from 0 within its section, not over the whole list; chooseMenuEntry needs
      // the section and index together to find the entry again.
      out.append(QVariantMap{{QStringLiteral("section"), QString::fromLatin1(section)},
                             {QStringLiteral("index"), static_cast<int>(i)},
                             {QStringLiteral("kind"), QString::fromLatin1(kindName(e.kind))},
                             {QStringLiteral("text"), QString::fromStdString(e.text)},
                             {QStringLiteral("symbol"), QString::fromStdString(e.symbol)},
                             {QStringLiteral("checked"), e.checked}});
    }
  };
  add("change", menu.changeSpeaker);
  add("profile", menu.voiceProfile);
  return out;
}

QString SpeakerSheets::speakerLabel(qlonglong speakerId) const {
  const auto shown = c_.shownSession ? c_.shownSession() : std::nullopt;
  if (!shown) return {};
  return QStringLiteral("[") + QString::fromStdString(speakerDisplayName(*shown, speakerId)) + QStringLiteral("]");
}

// Builds the menu afresh and looks the choice up in it, so section and index are read against the
// session as it is now, not as it was when the menu was drawn. Any section other than "profile"
// means the "Change Speaker" entries, and an index past the end is ignored.
void SpeakerSheets::chooseMenuEntry(qlonglong speakerId, const QString& section, int index) {
  const auto shown = c_.shownSession ? c_.shownSession() : std::nullopt;
  if (!shown || index < 0) return;
  const auto* profiles = c_.profiles ? &c_.profiles->profiles() : nullptr;
  const auto menu = buildSpeakerMenu(*shown, speakerId, profiles);
  const auto& entries = section == QLatin1String("profile") ? menu.voiceProfile : menu.changeSpeaker;
  if (static_cast<std::size_t>(index) >= entries.size()) return;
  const auto& entry = entries[static_cast<std::size_t>(index)];
  switch (entry.kind) {
    case SpeakerMenuEntry::Kind::profile:
      // The profile lends its name to this session's speaker only.
      c_.store->updateSpeakerName(shown->id, speakerId, entry.text);
      break;
    case SpeakerMenuEntry::Kind::customName:
      // The sheet starts with the name now displayed, which may be the numbered "Speaker 1" form.
      beginRenameSpeaker(shown->id, speakerId, menu.displayName);
      break;
    case SpeakerMenuEntry::Kind::createProfile:
      beginCreateVoiceProfile(*shown, speakerId);
      break;
    case SpeakerMenuEntry::Kind::divider:
    case SpeakerMenuEntry::Kind::text:
      break;
  }
}

// ---------------------------------------------------------------- rename

void SpeakerSheets::setRenameSpeakerName(const QString& name) {
  std::string value = name.toStdString();
  // Writing back the same text emits nothing, so a field bound to this value does not set off
  // another round of updates.
  if (value == renameName_) return;
  renameName_ = std::move(value);
  Q_EMIT changed();
}

bool SpeakerSheets::canSaveSpeakerName() const { return !text::trimmedView(renameName_).empty(); }

void SpeakerSheets::beginRenameSpeaker(const base::Uuid& sessionId, common::SpeakerId speakerId,
                                       const std::string& displayName) {
  // The ids are kept here so that saving reaches the speaker the sheet was opened for, even if
  // another session is shown by then.
  renameSessionId_ = sessionId;
  renameSpeakerId_ = speakerId;
  renameName_ = displayName;
  showRename_ = true;
  Q_EMIT changed();
}

void SpeakerSheets::saveSpeakerName() {
  if (!renameSessionId_ || !renameSpeakerId_) return;
  const std::string name = text::trimmed(renameName_);
  // A blank name leaves the sheet open and the stored name untouched.
  if (name.empty()) return;
  c_.store->updateSpeakerName(*renameSessionId_, *renameSpeakerId_, name);
  // Closes the sheet by the same path as cancelling. It has to come after the store call, because
  // it clears the ids that call reads.
  cancelRenameSpeaker();
}

void SpeakerSheets::cancelRenameSpeaker() {
  showRename_ = false;
  renameSessionId_.reset();
  renameSpeakerId_.reset();
  renameName_.clear();
  Q_EMIT changed();
}

// ---------------------------------------------------------------- voice profile

void SpeakerSheets::setVoiceProfileName(const QString& name) {
  std::string value = name.toStdString();
  if (value == profileName_) return;
  profileName_ = std::move(value);
  Q_EMIT changed();
}

QString SpeakerSheets::voiceProfileSpeakerText() const {
  if (!profileSpeakerId_) return {};
  // Uses the number even for a named speaker, so id 0 always reads "From Speaker 1 in this
  // recording".
  return QStringLiteral("From ") + QString::fromStdString(speakerNumberName(*profileSpeakerId_)) +
         QStringLiteral(" in this recording");
}

bool SpeakerSheets::canCreateVoiceProfile() const {
  // The store's rule: a name of white space and line breaks is no name.
  return !creating_ && !text::trimmedView(profileName_).empty();
}

void SpeakerSheets::beginCreateVoiceProfile(const session::Session& session,
                                            std::optional<common::SpeakerId> speakerId) {
  // Keeps the session as it was when the sheet opened; the later work uses this copy's segments,
  // whatever session is shown then.
  profileSession_ = session;
  profileSpeakerId_ = speakerId;
  profileName_.clear();
  // Without a speaker the name stays blank, and creating a profile later ends with "No speaker
  // selected".
  if (speakerId) profileName_ = speakerDisplayName(session, *speakerId);
  showProfile_ = true;
  Q_EMIT changed();
}

void SpeakerSheets::createVoiceProfile() {
  // Refuses a second start while one is running, and a blank name, which also guarantees that
  // startName below is not empty.
  if (creating_ || text::trimmedView(profileName_).empty()) return;
  // Clears the last failure without a signal of its own, since each path from here on emits
  // changed().
  error_.reset();
  if (!profileSession_) {
    logger().error("Voice profile creation failed: no session captured for voice profile creation");
    error_ = "No session selected";
    Q_EMIT changed();
    return;
  }
  if (!profileSpeakerId_) {
    logger().error("Voice profile creation failed: no speaker ID");
    error_ = "No speaker selected";
    Q_EMIT changed();
    return;
  }
  if (!profileSession_->speakerSegments) {
    logger().error("Voice profile creation failed: no speaker segments for session %s", profileSession_->id.toString());
    error_ = "Speaker detection data not available for this session";
    Q_EMIT changed();
    return;
  }
  const auto& segments = *profileSession_->speakerSegments;
  logger().info("Creating voice profile for speaker %ld from session %s with %ld segments",
                static_cast<long>(*profileSpeakerId_), profileSession_->id.toString(),
                static_cast<long>(segments.size()));
  if (request_) request_->stop.request_stop();
  request_ = std::make_unique<Request>();
  auto& request = *request_;
  // Tells this run's callbacks from those of earlier ones. If run 1 is cancelled and run 2
  // started, a late result for 1 finds number 2 and is dropped.
  request.number = nextRequest_++;
  request.sessionId = profileSession_->id;
  request.speakerId = *profileSpeakerId_;
  request.segments = segments;
  request.startName = text::trimmed(profileName_);
  creating_ = true;
  status_ = "Loading audio...";
  Q_EMIT changed();

  const std::uint64_t number = request.number;
  std::weak_ptr<int> alive = alive_;
  base::MainQueue* queue = c_.queue;
  // Called on the worker, but the sheet is changed only in the posted callback. The text is passed
  // as a bare pointer, so callers must give string literals, which outlive the post. The alive_
  // test relies on this object being destroyed on the queue's own thread.
  auto status = [this, alive, queue, number](const char* text) {
    queue->post([this, alive, number, text] {
      if (alive.lock()) setStatus(number, text);
    });
  };
  // The token shares the stop state and stays valid after the request is destroyed, so a cancel
  // still reaches the worker.
  const std::stop_token stop = request.stop.get_token();
  // Stopping is cooperative: a long step runs to its end, and the check after it throws to leave
  // the task.
  const auto check = [stop] {
    if (stop.stop_requested()) throw Stopped{};
  };
  base::TaskPool& pool = c_.pool ? *c_.pool : base::TaskPool::shared();
  // Session, speaker id and segments are captured by value, because the sheet may be closed or
  // opened for another speaker while this runs.
  pool.submit([store = c_.store, service = c_.diarization, session = *profileSession_, speakerId = request.speakerId,
               segments = request.segments, trace = c_.workerTrace, status, check]() -> Made {
        auto samples = store->loadAudioSamples(session);
        if (trace) trace("load");
        if (!samples) throw audio::VoiceProfileCreationError::audioLoadFailed();
        check();
        // Models are prepared only when the service is not ready yet. That can take a while, so a
        // stop is checked for again before the audio is cut.
        if (service->state().kind != speakers::SpeakerDiarizationService::State::Kind::ready) {
          status("Preparing models...");
          service->prepareModels();
          check();
        }
        status("Extracting speaker audio...");
        auto voice = cutSpeakerAudio(*service, speakerId, *samples, segments);
        // The session audio is no longer needed: let it go before the embedding.
        samples.reset();
        check();
        // The cut is made of whole turns and may exceed the limit. Resizing alone would keep the
        // larger buffer, hence the request to shrink it.
        if (voice.size() > kMaxProfileSamples) {
          voice.resize(kMaxProfileSamples);
          voice.shrink_to_fit();
        }
        status("Analyzing voice...");
        Made made;
        made.embedding = service->extractEmbedding(voice);
        check();
        made.wav = audio::AudioUtils::createWAVData(voice);
        if (trace) trace("encode");
        // The length of the audio kept for the profile, not the speaker's total speaking time in
        // the session.
        made.duration = static_cast<double>(voice.size()) / kSampleRate;
        return made;
      })
      .then(*queue, [this, alive, number](base::TaskResult<Made> result) {
        if (!alive.lock()) return;
        try {
          // get() throws again whatever the worker threw, so failures are sorted here on the main
          // queue and each outcome ends in finishRequest.
          finishRequest(number, result.get(), std::nullopt);
        } catch (const Stopped&) {
          // Passes neither a result nor an error. A stopped run normally fails the first test in
          // finishRequest, so nothing is shown.
          finishRequest(number, std::nullopt, std::nullopt);
        } catch (const std::exception& e) {
          finishRequest(number, std::nullopt, std::string(e.what()));
        } catch (...) {
          finishRequest(number, std::nullopt, std::string("Unknown error"));
        }
      });
}

void SpeakerSheets::setStatus(std::uint64_t request, std::string status) {
  // A stopped or superseded request speaks to no sheet.
  if (!request_ || request_->number != request || request_->stop.stop_requested()) return;
  if (status_ == status) return;
  status_ = std::move(status);
  Q_EMIT changed();
}

void SpeakerSheets::finishRequest(std::uint64_t number, std::optional<Made> made, std::optional<std::string> failure) {
  if (!request_ || request_->number != number || request_->stop.stop_requested()) return;
  if (!made) {
    const std::string description = failure.value_or("Cancelled");
    logger().error("Voice profile creation failed: %s", description);
    // Only the run ends; the sheet stays open with its session, speaker and name, so the user can
    // try again from the same place.
    request_.reset();
    creating_ = false;
    error_ = "Failed: " + description;
    Q_EMIT changed();
    return;
  }
  // Has to come before the request is moved out, because setStatus ignores a number that is no
  // longer the current request.
  setStatus(number, "Saving profile...");
  const Request request = std::move(*request_);
  // Cleared before the stores are called, so a cancel arriving during those calls finds no run to
  // stop. creating_ stays true until the reset below, which keeps a new run from starting in
  // between.
  request_.reset();
  // Reads the field now, not at the start, so edits made while the audio was analysed count.
  std::string name = text::trimmed(profileName_);
  if (name.empty()) name = request.startName;
  // Without a profile store nothing is saved as a profile, yet the speaker in the session still
  // gets the name.
  if (c_.profiles) c_.profiles->createProfile(name, made->embedding, made->wav, made->duration);
  // A session deleted meanwhile is logged by the store and not written again.
  if (c_.store->loadSession(request.sessionId)) c_.store->updateSpeakerName(request.sessionId, request.speakerId, name);
  resetVoiceProfileSheet();
}

void SpeakerSheets::cancelCreateVoiceProfile() {
  if (request_) {
    // The stop comes first, because dropping the request alone would not tell the worker. With no
    // run in progress this simply closes the sheet.
    request_->stop.request_stop();
    request_.reset();
  }
  resetVoiceProfileSheet();
}

// Shared by success and cancelling. It does not stop a run, so callers must have dealt with
// request_ first; the single signal at the end announces all the cleared fields together.
void SpeakerSheets::resetVoiceProfileSheet() {
  showProfile_ = false;
  profileSession_.reset();
  profileSpeakerId_.reset();
  profileName_.clear();
  creating_ = false;
  status_.clear();
  error_.reset();
  Q_EMIT changed();
}

}  // namespace mirel::ui::popover
