/*
 * Loads the diarization models and runs whole recordings, live chunks and voice samples through
 * them, turning toolkit labels into numeric speaker ids. prepareModels publishes the diarizers and
 * the model pair under mutex_; the calls that need them copy the shared pointers out under that
 * lock and release it before the long toolkit call, so state() is not held up. Whole recordings
 * then take turns on offlineMutex_, live chunks and extraction on realtimeMutex_. Where both are
 * held, realtimeMutex_ is taken before mutex_, an order to keep. prepareRealtimeSession gives a
 * recording a new online diarizer and an empty label map, which diarizeRealtimeChunk fills.
 */
#include "speakers/toolkit_diarization_service.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "base/console.h"
#include "common/constants.h"
#include "common/model_licenses.h"
#include "common/settings_keys.h"
#include "speakers/speaker_matching.h"

namespace mirel::speakers {

namespace settings = common::settings;
using Phase = DiarizationDownloadState::Phase;

namespace {

constexpr int kSampleRate = 16000;
// The same limit as kMinProfileSeconds, in samples: 48000 / 16000 = 3.0 s. The three constants
// have to change together.
constexpr std::size_t kMinEmbeddingSamples = 48000;
constexpr double kMinProfileSeconds = 3.0;

// One decimal for the log lines: 40000 samples at 16 kHz are 2.5 s and print as "2.5". snprintf
// cuts a longer text to the buffer.
std::string fixed1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Ids 0 and 1 give "[0, 1]", an empty list "[]".
template <class List>
std::string bracketed(const List& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    // decay strips the const and the reference that auto& puts on the item type; without it the
    // string case would not match.
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
      out += item;
    } else {
      out += std::to_string(item);
    }
  }
  return out + "]";
}

// True for an empty vector too, so extractEmbedding tests for emptiness separately.
bool allFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// The checks read deps_, since the parameter has already been moved from. An empty print function
// is allowed and falls back to the console.
ToolkitDiarizationService::ToolkitDiarizationService(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.toolkit || !deps_.settings || !deps_.bus || !deps_.queue) {
    throw std::invalid_argument("ToolkitDiarizationService needs a toolkit, settings, a bus and a queue");
  }
}

void ToolkitDiarizationService::print(const std::string& line) const {
  if (deps_.print) {
    deps_.print(line);
  } else {
    base::consoleLine(line);
  }
}

SpeakerDiarizationService::State ToolkitDiarizationService::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The task captures the bus pointer and its own copy of the state but not the service, so it can
// still run after the service is gone; the bus has to outlive it.
void ToolkitDiarizationService::post(double progress, std::string status, Phase phase,
                                     std::optional<std::string> error) {
  DiarizationDownloadState state{progress, std::move(status), phase, std::move(error), false};
  deps_.queue->post([bus = deps_.bus, state = std::move(state)] {
    bus->post(common::Constants::diarizationDownloadStateDidChange, state);
  });
}

OfflineConfig ToolkitDiarizationService::makeOfflineConfig() const {
  const auto& store = *deps_.settings;
  const double threshold = settings::diarizationClusteringThreshold(store, false);
  const double minSegment = settings::diarizationMinSegmentDuration(store);
  const std::int64_t minSpeakers = settings::diarizationMinSpeakers(store);
  const std::int64_t maxSpeakers = settings::diarizationMaxSpeakers(store);
  OfflineConfig config;
  config.clusteringThreshold = static_cast<float>(threshold);
  config.minDurationOn = static_cast<float>(minSegment);
  // A bound below 1 counts as not set and leaves the config's own value. With minimum 2 and
  // maximum 0, only minSpeakers is filled in; either bound alone is enough to clear the exact
  // speaker count.
  if (minSpeakers >= 1 || maxSpeakers >= 1) {
    if (minSpeakers >= 1) config.minSpeakers = static_cast<int>(minSpeakers);
    if (maxSpeakers >= 1) config.maxSpeakers = static_cast<int>(maxSpeakers);
    config.numSpeakers.reset();
  }
  logger_.info("Building diarization config: threshold=%f, minSpeakers=%ld, maxSpeakers=%ld, minSegment=%f", threshold,
               minSpeakers, maxSpeakers, minSegment);
  return config;
}

RealtimeConfig ToolkitDiarizationService::makeRealtimeConfig() const {
  RealtimeConfig config;
  // The flag asks for the realtime threshold, where makeOfflineConfig passes false. The minimum
  // segment duration is one setting shared by both configs.
  config.clusteringThreshold = static_cast<float>(settings::diarizationClusteringThreshold(*deps_.settings, true));
  config.minSpeechDuration = static_cast<float>(settings::diarizationMinSegmentDuration(*deps_.settings));
  logger_.info("Building realtime diarization config: threshold=%f, minSpeech=%f", config.clusteringThreshold,
               config.minSpeechDuration);
  return config;
}

// Loads at most once at a time and throws what the load threw. A failed load leaves the state at
// error, which does not return early, so calling again retries.
void ToolkitDiarizationService::prepareModels() {
  {
    std::unique_lock lock(mutex_);
    if (isLoading_) {
      logger_.info("Models already loading, waiting...");
      // A caller that waited returns normally even when the other load failed, so it has to read
      // state() for the outcome. The wait releases mutex_, which lets the loading thread finish.
      loadingEnded_.wait(lock, [this] { return !isLoading_; });
      return;
    }
    if (state_.kind == State::Kind::ready) {
      logger_.info("Models already ready");
      return;
    }
    // Raised under the same lock as the checks above, so two callers cannot both start loading.
    isLoading_ = true;
    state_ = {State::Kind::loading, {}};
  }
  // Asked once, before loading can change the answer: it decides for the whole call whether
  // download states are posted. A load from models already on disk posts none.
  const bool present = deps_.toolkit->modelsPresent();
  if (!present) post(0, "Downloading speaker detection models...", Phase::started);
  logger_.info("Preparing speaker diarization models...");
  if (!present) post(0.5, "Downloading speaker detection models...", Phase::progress);
  try {
    // Runs without mutex_, as it may take long. The settings are read at this point, and once the
    // state is ready a further call returns before reaching it.
    std::shared_ptr<OfflineDiarizer> offline = deps_.toolkit->prepareOffline(makeOfflineConfig());
    {
      std::lock_guard lock(mutex_);
      // Published before the online part is loaded: diarize() looks only at this pointer, so it
      // can already work, and it still can if a later step fails.
      offlineManager_ = offline;
    }
    auto models = deps_.toolkit->loadModelPair();
    auto folder = deps_.toolkit->modelFolder();
    if (!folder) throw DiarizationError::diarizationFailed("There is no data folder for the speaker models");
    common::ModelLicenses::installLicenseDocuments("diarization", *folder);
    // Built with default settings to fill the place until prepareRealtimeSession makes one from
    // the user's settings.
    std::shared_ptr<OnlineDiarizer> online = deps_.toolkit->makeOnline(RealtimeConfig{}, models);
    {
      std::lock_guard lock(mutex_);
      // The pair, the online diarizer and the ready state change under one lock, so a reader that
      // sees ready also finds both.
      diarizerModels_ = models;
      realtimeManager_ = online;
      state_ = {State::Kind::ready, {}};
    }
    logger_.info("Speaker diarization models ready");
    if (!present) post(1.0, "Speaker detection models ready", Phase::finished);
    {
      // Lowered only after the final state is set and the last post is queued, so a woken waiter
      // finds the outcome in place.
      std::lock_guard lock(mutex_);
      isLoading_ = false;
    }
    loadingEnded_.notify_all();
  } catch (const std::exception& e) {
    const std::string description = e.what();
    {
      std::lock_guard lock(mutex_);
      state_ = {State::Kind::error, description};
    }
    logger_.error("Failed to prepare diarization models: %s", description);
    if (!present) post(0, "Failed to download speaker detection models", Phase::failed, description);
    {
      std::lock_guard lock(mutex_);
      isLoading_ = false;
    }
    loadingEnded_.notify_all();
    // Passes the original exception on to the caller that did the loading.
    throw;
  }
}

// The distinct labels of all segments are numbered first, then segments and embeddings are filed
// under those ids. If the toolkit returns "10" and then "9", "9" becomes speaker 0 and "10"
// speaker 1.
DiarizationResult ToolkitDiarizationService::diarize(std::span<const float> samples) {
  std::shared_ptr<OfflineDiarizer> offline;
  {
    std::lock_guard lock(mutex_);
    offline = offlineManager_;
  }
  if (!offline) {
    print("[Diarization] ERROR: Models not loaded");
    throw DiarizationError::modelsNotLoaded();
  }
  const std::size_t n = samples.size();
  print("[Diarization] Starting diarization on " + std::to_string(n) + " samples (" +
        fixed1(static_cast<double>(n) / kSampleRate) + "s)");
  logger_.info("Starting diarization on %ld samples", n);

  ToolkitResult raw;
  {
    // Held for the toolkit call alone: a second recording waits here, while live chunks go on.
    std::lock_guard lock(offlineMutex_);
    raw = offline->process(samples);
  }
  print("[Diarization] Toolkit returned " + std::to_string(raw.segments.size()) + " raw segments");
  logger_.info("Toolkit returned %ld raw segments", raw.segments.size());
  for (std::size_t i = 0; i < raw.segments.size() && i < 5; ++i) {
    const auto& s = raw.segments[i];
    logger_.info("Raw segment %ld: speakerId='%s', start=%f, end=%f", i, s.label, s.start, s.end);
  }

  std::vector<std::string> labels;
  labels.reserve(raw.segments.size());
  for (const auto& s : raw.segments) labels.push_back(s.label);
  const LabelNumbering numbering = numberSpeakerLabels(labels);

  DiarizationResult result;
  result.segments.reserve(raw.segments.size());
  for (const auto& s : raw.segments) {
    // The numbering was built from these same labels, so at() finds each one.
    result.segments.push_back({numbering.ids.at(s.label), static_cast<double>(s.start), static_cast<double>(s.end)});
  }
  print("[Diarization] Diarization complete: " + std::to_string(result.segments.size()) + " speaker segments found");
  logger_.info("Diarization complete: %ld speaker segments found", result.segments.size());

  const std::string rawList = bracketed(numbering.rawNumbers);
  print("[Diarization] Raw speaker IDs: " + rawList);
  logger_.info("Raw speaker IDs: %s", rawList);
  // A set, because labels can share an id: "a_3" and "b_3" are two map entries but one speaker in
  // the list.
  std::set<common::SpeakerId> ids;
  for (const auto& [label, id] : numbering.ids) ids.insert(id);
  const std::string idList = bracketed(ids);
  print("[Diarization] Normalized speaker IDs: " + idList);
  logger_.info("Normalized speaker IDs: %s", idList);

  if (!raw.embeddings.empty()) {
    for (auto& [label, embedding] : raw.embeddings) {
      common::SpeakerId id;
      if (auto it = numbering.ids.find(label); it != numbering.ids.end()) {
        id = it->second;
      } else if (auto number = trailingNumber(label)) {
        id = *number;
      } else {
        continue;
      }
      result.embeddings[id] = std::move(embedding);
    }
    logger_.info("Built speaker embeddings for %ld clusters", result.embeddings.size());
  }
  return result;
}

// Reports failure only in the log. When no new diarizer can be made, the previous one stays in use
// together with its label map.
void ToolkitDiarizationService::prepareRealtimeSession() {
  std::shared_ptr<const ModelPair> models;
  {
    std::lock_guard lock(mutex_);
    models = diarizerModels_;
  }
  if (!models) {
    print("[Diarization] Cannot prepare realtime session: models not loaded");
    logger_.error("Cannot prepare realtime session: models not loaded");
    return;
  }
  // Waits for a running chunk or extraction to end, so the diarizer is not swapped in the middle
  // of one.
  std::lock_guard realtime(realtimeMutex_);
  std::shared_ptr<OnlineDiarizer> online;
  try {
    online = deps_.toolkit->makeOnline(makeRealtimeConfig(), models);
  } catch (const std::exception& e) {
    logger_.error("Cannot prepare realtime session: %s", e.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The label map belongs to the diarizer that made the labels. Kept across the swap, an old
    // entry could give a voice of the new recording an earlier speaker's id.
    realtimeManager_ = std::move(online);
    realtimeSpeakerIdMapping_.clear();
    realtimeNextNormalizedId_ = 0;
  }
  print("[Diarization] Realtime diarization session prepared and ready");
  logger_.info("Realtime diarization session prepared");
}

// Gives the whole chunk to one speaker. Without a diarizer, on a toolkit error or with no segments
// the result is nullopt, so one bad chunk does not end the recording.
std::optional<common::SpeakerId> ToolkitDiarizationService::diarizeRealtimeChunk(std::span<const float> chunk,
                                                                                  double startTime) {
  // Held to the end of the method, so the label found below is looked up in the map of the
  // diarizer that produced it.
  std::lock_guard realtime(realtimeMutex_);
  std::shared_ptr<OnlineDiarizer> manager;
  {
    std::lock_guard lock(mutex_);
    manager = realtimeManager_;
  }
  if (!manager) {
    print("[Diarization] Realtime diarization: manager not available yet (models may still be loading)");
    logger_.error("Realtime diarization: manager not available");
    return std::nullopt;
  }
  const std::string at = fixed1(startTime);
  print("[Diarization] Running realtime diarization on chunk at " + at + "s (" + std::to_string(chunk.size()) +
        " samples)");
  ToolkitResult result;
  try {
    result = manager->diarize(chunk, kSampleRate, startTime);
  } catch (const std::exception& e) {
    print("[Diarization] Realtime diarization FAILED for chunk at " + at + "s: " + e.what());
    logger_.error("Realtime diarization failed for chunk at %ss: %s", at, e.what());
    return std::nullopt;
  }
  if (result.segments.empty()) {
    print("[Diarization] Realtime: no segments for chunk at " + at + "s");
    logger_.debug("Realtime diarization: no segments for chunk at %ss", at);
    return std::nullopt;
  }
  print("[Diarization] Realtime: " + std::to_string(result.segments.size()) + " segments in chunk at " + at + "s");

  // Most speech wins; equal totals go to the label that starts earliest, so
  // the pick never depends on map order.
  struct Total {
    float speech = 0;
    float firstStart = 0;
  };
  std::map<std::string, Total> totals;
  for (const auto& s : result.segments) {
    // Starts from the segment's real start: from 0, the minimum below could never rise to a later
    // first start and ties would not be told apart.
    auto [it, inserted] = totals.try_emplace(s.label, Total{0, s.start});
    it->second.speech += s.end - s.start;
    it->second.firstStart = std::min(it->second.firstStart, s.start);
  }
  // With A speaking 0-1 s and 3-4 s and B 1-3 s, both total 2 s and A wins by its earlier start.
  // The pointer refers to a key in totals, which no longer changes, and it is set because there is
  // at least one segment.
  const std::string* winner = nullptr;
  Total best;
  for (const auto& [label, total] : totals) {
    if (!winner || total.speech > best.speech || (total.speech == best.speech && total.firstStart < best.firstStart)) {
      winner = &label;
      best = total;
    }
  }

  common::SpeakerId id;
  {
    std::lock_guard lock(mutex_);
    // Ids follow the order in which labels first win a chunk: winners "7", "2", "7" give 0, 1, 0.
    // A label that was heard but did not win gets no id yet.
    if (auto it = realtimeSpeakerIdMapping_.find(*winner); it != realtimeSpeakerIdMapping_.end()) {
      id = it->second;
    } else {
      id = realtimeNextNormalizedId_++;
      realtimeSpeakerIdMapping_.emplace(*winner, id);
      print("[Diarization] Realtime: new speaker '" + *winner + "' -> " + std::to_string(id));
      logger_.info("Realtime diarization: new speaker '%s' -> %ld", *winner, id);
    }
  }
  print("[Diarization] Realtime chunk at " + at + "s: speaker " + std::to_string(id));
  logger_.debug("Realtime diarization chunk at %ss: speaker %ld", at, id);
  return id;
}

// Finds the main voice of a sample and returns its embedding, never an empty or non-finite one.
// The length is checked before the lock, so a sample that is too short fails without waiting for a
// live chunk.
std::vector<float> ToolkitDiarizationService::extractEmbedding(std::span<const float> samples) {
  std::shared_ptr<const ModelPair> models;
  {
    std::lock_guard lock(mutex_);
    if (realtimeManager_) models = diarizerModels_;
  }
  if (!models) throw DiarizationError::modelsNotLoaded();
  if (samples.size() < kMinEmbeddingSamples) {
    throw DiarizationError::audioTooShort(kMinProfileSeconds, static_cast<double>(samples.size()) / kSampleRate);
  }
  logger_.info("Extracting embedding from %ld samples (%ss)", samples.size(),
               fixed1(static_cast<double>(samples.size()) / kSampleRate));
  // The diarizer below is separate but uses the same model pair as the live one, so extraction and
  // chunks take turns.
  std::lock_guard realtime(realtimeMutex_);
  try {
    // A diarizer of its own: a profile's voice never becomes a speaker of
    // the recording's diarizer.
    auto diarizer = deps_.toolkit->makeOnline(makeRealtimeConfig(), models);
    const ToolkitResult result = diarizer->diarize(samples, kSampleRate, 0);
    std::optional<std::vector<float>> embedding;
    if (!result.segments.empty()) {
      std::map<std::string, std::pair<float, float>> speech;  // label: total, first start
      for (const auto& s : result.segments) {
        auto [it, inserted] = speech.try_emplace(s.label, 0.0f, s.start);
        it->second.first += s.end - s.start;
        it->second.second = std::min(it->second.second, s.start);
      }
      const std::string* label = nullptr;
      std::pair<float, float> best;
      // The same choice as in diarizeRealtimeChunk: most speech, then the earliest start.
      for (const auto& [l, total] : speech) {
        if (!label || total.first > best.first || (total.first == best.first && total.second < best.second)) {
          label = &l;
          best = total;
        }
      }
      for (const auto& [l, e] : result.embeddings) {
        if (l == *label) {
          embedding = e;
          logger_.info("Extracted embedding with %ld dimensions", e.size());
          break;
        }
      }
      if (!embedding) {
        // Assigns and tests in one step. The diarizer is asked directly only when the result lists
        // no embedding for the chosen label.
        if ((embedding = diarizer->speakerEmbedding(*label))) logger_.info("Got embedding from speaker manager");
      }
    } else if (!result.embeddings.empty()) {
      // With no segments there is no speech to compare, so the first embedding is taken.
      embedding = result.embeddings.front().second;
      logger_.info("Extracted embedding with %ld dimensions", embedding->size());
    }
    if (!embedding || embedding->empty()) {
      throw DiarizationError::embeddingExtractionFailed("No speaker embedding found in result");
    }
    // Caught here because VoiceProfileStore cannot write such a value: encode would throw and the
    // whole list would stay unsaved.
    if (!allFinite(*embedding)) {
      throw DiarizationError::embeddingExtractionFailed("The embedding holds values that are not finite");
    }
    // The vector sits inside the optional, so a plain return would copy it.
    return std::move(*embedding);
  } catch (const DiarizationError&) {
    // Keeps the specific error as it is; the handler below wraps the others.
    throw;
  } catch (const std::exception& e) {
    logger_.error("Embedding extraction failed: %s", e.what());
    throw DiarizationError::embeddingExtractionFailed(e.what());
  }
}

// Joins the speaker's segments in the order given. It needs no models and touches no shared state.
std::vector<float> ToolkitDiarizationService::extractSpeakerAudio(
    common::SpeakerId speakerId, std::span<const float> samples,
    const std::vector<session::SpeakerSegment>& speakerSegments, double sampleRate) {
  std::vector<session::SpeakerSegment> kept;
  for (const auto& s : speakerSegments) {
    // Times before the start of the audio read from its start.
    if (s.speakerId == speakerId) kept.push_back({s.speakerId, std::max(0.0, s.startTime), std::max(0.0, s.endTime)});
  }
  if (kept.empty()) {
    throw DiarizationError::embeddingExtractionFailed("No segments found for speaker " + std::to_string(speakerId));
  }
  double total = 0;
  for (const auto& s : kept) total += s.endTime - s.startTime;
  logger_.info("Speaker %ld: %ld segments, total %ss", speakerId, kept.size(), fixed1(total));
  if (total < kMinProfileSeconds) throw DiarizationError::audioTooShort(kMinProfileSeconds, total);

  std::vector<float> out;
  for (const auto& s : kept) {
    // The indexes stay doubles until they are known to lie within the samples, because converting
    // an out-of-range double to size_t is undefined. At 16 kHz, 1.5-3.0 s covers samples 24000 up
    // to but not including 48000.
    const double firstIndex = std::trunc(s.startTime * sampleRate);
    const double endIndex = std::trunc(s.endTime * sampleRate);
    const double count = static_cast<double>(samples.size());
    if (firstIndex < count && firstIndex < endIndex) {
      const auto first = static_cast<std::size_t>(firstIndex);
      // Clips a segment that runs past the audio: of 9-12 s in a 10 s recording, samples 144000 to
      // 160000 remain, 1 s.
      const auto last = static_cast<std::size_t>(std::min(endIndex, count));
      out.insert(out.end(), samples.begin() + first, samples.begin() + last);
    } else {
      logger_.error("Skipping out-of-range segment: %f-%f", s.startTime, s.endTime);
    }
  }
  const double duration = static_cast<double>(out.size()) / sampleRate;
  logger_.info("Extracted %ld samples (%ss) for speaker %ld", out.size(), fixed1(duration), speakerId);
  // Checked again on what was really copied: the clipped segment above counted 3 s in the first
  // total but yields 1 s.
  if (duration < kMinProfileSeconds) throw DiarizationError::audioTooShort(kMinProfileSeconds, duration);
  return out;
}

}  // namespace mirel::speakers
