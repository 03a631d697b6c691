/*
 * Finds who speaks when, in a whole recording or in live chunks, with sherpa-onnx's segmentation
 * and embedding models. The toolkit object first sees that both model files are on disk with their
 * expected digests, then builds diarizers from them. Offline, the library clusters first, and
 * piece embeddings correct its result when the speaker count is outside the limits or a piece
 * sounds like another speaker. Online, each chunk is diarized alone and its local speakers are
 * mapped to a list kept between calls. Both ways go through runOffline and gather.
 */
#include "speakers/sherpa_toolkit.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "base/hashing.h"
#include "base/logging.h"
#include "base/paths.h"
#include "speakers/speaker_diarization_service.h"
#include "speakers/speaker_matching.h"

namespace mirel::speakers {

namespace fs = std::filesystem;

namespace {

// Seconds become sample indices with this rate. The online path throws on another rate; the
// offline one takes no rate, so its caller must supply 16 kHz audio.
constexpr int kSampleRate = 16000;
// Our own clustering of the toolkit's segments, when its count is not the one asked.
constexpr double kMaxPieceSeconds = 3.0;
// Total speech is divided by this to get the piece length: 3600 s of speech gives pieces of up to
// 9 s, while below 1200 s the 3 s above hold. Rounding up in each segment can still make more
// pieces than this.
constexpr double kMaxPieces = 400;
// Shorter pieces are not embedded when voices are checked, and are clustered only when there are
// too few longer ones.
constexpr float kMinPieceSeconds = 1.0f;

const base::Logger& logger() {
  static const base::Logger log("SpeakerDiarization");
  return log;
}

// The C API hands out raw pointers; with these deleters a unique_ptr frees them, also when a
// constructor throws after the handle was made.
struct OfflineDeleter {
  void operator()(const SherpaOnnxOfflineSpeakerDiarization* p) const { SherpaOnnxDestroyOfflineSpeakerDiarization(p); }
};
using OfflineHandle = std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, OfflineDeleter>;

struct ExtractorDeleter {
  void operator()(const SherpaOnnxSpeakerEmbeddingExtractor* p) const { SherpaOnnxDestroySpeakerEmbeddingExtractor(p); }
};

// One embedding model; compute() is not reentrant (callers serialise).
class Extractor {
 public:
  // The config takes a bare pointer into path_, so the string is a member, declared before handle_
  // to exist first and be destroyed last.
  Extractor(const fs::path& model, int threads) : path_(model.string()) {
    SherpaOnnxSpeakerEmbeddingExtractorConfig config;
    // The C struct sets no defaults, so zeroing it leaves null or 0 in every field not filled
    // below instead of random bytes.
    std::memset(&config, 0, sizeof config);
    config.model = path_.c_str();
    config.num_threads = threads;
    config.provider = "cpu";
    handle_.reset(SherpaOnnxCreateSpeakerEmbeddingExtractor(&config));
    if (!handle_) throw DiarizationError::diarizationFailed("Could not load the speaker embedding model");
  }

  // Nothing when the audio is too short for the model or the values are not finite.
  std::optional<std::vector<float>> compute(std::span<const float> samples) const {
    // The C call takes a 32-bit count; a longer span would not survive the cast below.
    if (samples.empty() || samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    // A stream serves one call: it takes all samples, is told that no more will come, and is
    // destroyed before the return whether or not an embedding came out.
    const SherpaOnnxOnlineStream* stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(handle_.get());
    if (!stream) return std::nullopt;
    SherpaOnnxOnlineStreamAcceptWaveform(stream, kSampleRate, samples.data(), static_cast<std::int32_t>(samples.size()));
    SherpaOnnxOnlineStreamInputFinished(stream);
    std::optional<std::vector<float>> out;
    // Computing before the stream is ready reads frames that do not exist.
    if (SherpaOnnxSpeakerEmbeddingExtractorIsReady(handle_.get(), stream) == 1) {
      const int dim = SherpaOnnxSpeakerEmbeddingExtractorDim(handle_.get());
      if (const float* v = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(handle_.get(), stream)) {
        std::vector<float> embedding(v, v + std::max(dim, 0));
        // The array belongs to the library. It is copied first and given back before the values
        // are checked, so a rejected embedding is freed too.
        SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
        // One NaN would spoil each distance and mean it enters, so such an embedding counts as
        // none.
        if (!embedding.empty() && std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); })) {
          out = std::move(embedding);
        }
      }
    }
    SherpaOnnxDestroyOnlineStream(stream);
    return out;
  }

 private:
  std::string path_;
  std::unique_ptr<const SherpaOnnxSpeakerEmbeddingExtractor, ExtractorDeleter> handle_;
};

struct Stretch {
  float start;
  float end;
};

// A speaker's stretches of `samples` joined, at most `cap` seconds.
std::vector<float> gather(std::span<const float> samples, const std::vector<Stretch>& stretches, double cap) {
  std::vector<float> out;
  const std::size_t limit = static_cast<std::size_t>(cap * kSampleRate);
  for (const auto& s : stretches) {
    // Clamped before the cast, because a negative float has no defined value as an unsigned index.
    // A stretch from 1.5 to 2.0 s takes samples 24000 to 31999.
    const auto first = static_cast<std::size_t>(std::max(0.0f, s.start) * kSampleRate);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0f, s.end) * kSampleRate));
    // Skips empty stretches and those past the end of the audio, and keeps `last - first` from
    // wrapping below zero.
    if (first >= last) continue;
    // With a cap of 10 s, stretches of 6 s and 7 s give the first whole and 4 s of the second. The
    // loop stops once full, so `limit - out.size()` cannot wrap either.
    const std::size_t take = std::min(last - first, limit - out.size());
    out.insert(out.end(), samples.begin() + first, samples.begin() + first + take);
    if (out.size() >= limit) break;
  }
  return out;
}

// The id means something only within one result: another run, or the next live chunk, can give the
// same number to a different voice.
struct LocalSpeaker {
  int id;
  float speech = 0;
  std::vector<Stretch> stretches;
};

// The library's result copied into our own memory, so the original can be freed at once.
// `speakers` is derived from `segments`; code that changes the segments must rebuild it, as
// withSpeakers does.
struct RawDiarization {
  int numSpeakers = 0;
  std::vector<LocalSpeaker> speakers;  // in order of first appearance
  std::vector<std::pair<int, Stretch>> segments;
};

// A numClusters of -1 leaves the count to the threshold; a positive one asks for that many
// clusters. The same thread count goes to both models.
OfflineHandle createOffline(const std::string& segmentation, const std::string& embedding, int threads,
                            float threshold, int numClusters, float minOn, float minOff) {
  SherpaOnnxOfflineSpeakerDiarizationConfig config;
  std::memset(&config, 0, sizeof config);
  config.segmentation.pyannote.model = segmentation.c_str();
  config.segmentation.num_threads = threads;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding.c_str();
  config.embedding.num_threads = threads;
  config.embedding.provider = "cpu";
  config.clustering.num_clusters = numClusters;
  config.clustering.threshold = threshold;
  config.min_duration_on = minOn;
  config.min_duration_off = minOff;
  OfflineHandle handle(SherpaOnnxCreateOfflineSpeakerDiarization(&config));
  if (!handle) throw DiarizationError::diarizationFailed("Could not load the speaker diarization models");
  return handle;
}

RawDiarization runOffline(const SherpaOnnxOfflineSpeakerDiarization* sd, std::span<const float> samples) {
  RawDiarization raw;
  if (samples.empty()) return raw;
  // The limit is 2147483647 samples, about 37 hours at 16 kHz.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw DiarizationError::diarizationFailed("The recording is too long to diarize in one pass");
  }
  const auto* result =
      SherpaOnnxOfflineSpeakerDiarizationProcess(sd, samples.data(), static_cast<std::int32_t>(samples.size()));
  if (!result) throw DiarizationError::diarizationFailed("The toolkit returned no result");
  raw.numSpeakers = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers(result);
  const int n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
  if (n > 0) {
    // Sorting by start is what puts `speakers` in order of first appearance. The sorted array is a
    // separate allocation, freed apart from the result; null is treated as no segments.
    const auto* segments = SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result);
    for (int i = 0; segments && i < n; ++i) {
      const auto& s = segments[i];
      raw.segments.push_back({s.speaker, {s.start, s.end}});
      auto it = std::find_if(raw.speakers.begin(), raw.speakers.end(),
                             [&](const LocalSpeaker& l) { return l.id == s.speaker; });
      // insert returns the new entry's position, so `it` stays valid even when the vector had to
      // grow.
      if (it == raw.speakers.end()) it = raw.speakers.insert(raw.speakers.end(), LocalSpeaker{s.speaker, 0.0f, {}});
      it->speech += s.end - s.start;
      it->stretches.push_back({s.start, s.end});
    }
    if (segments) SherpaOnnxOfflineSpeakerDiarizationDestroySegment(segments);
  }
  SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
  return raw;
}

std::string labelFor(int speaker) { return "speaker_" + std::to_string(speaker); }

// One loaded diarizer serves many recordings. Since process() changes the clustering settings on
// the shared handle, it holds the mutex from start to end.
class SherpaOffline final : public OfflineDiarizer {
 public:
  // Members are built in the order they are declared, so both path strings exist before sd_ reads
  // them. The extractor loads the embedding model a second time, beside the one inside sd_.
  SherpaOffline(const fs::path& segmentation, const fs::path& embedding, int threads, OfflineConfig config)
      : config_(config),
        segmentation_(segmentation.string()),
        embedding_(embedding.string()),
        sd_(createOffline(segmentation_, embedding_, threads, config.clusteringThreshold,
                          config.numSpeakers.value_or(-1), config.minDurationOn, config.minDurationOff)),
        extractor_(embedding, threads) {}

  ToolkitResult process(std::span<const float> samples) override {
    std::lock_guard lock(mutex_);
    // An earlier call may have left its own count on the handle when it clustered again, so the
    // configured one is put back first.
    setClusters(config_.numSpeakers.value_or(-1));
    RawDiarization raw = runOffline(sd_.get(), samples);
    // With numSpeakers 3 both limits are 3. With only minSpeakers 2 they run from 2 to the largest
    // int, and with nothing set from 1.
    const int low = std::max(1, config_.numSpeakers.value_or(config_.minSpeakers.value_or(1)));
    // A minimum above the maximum wins, as it always has.
    const int high =
        std::max(low, config_.numSpeakers.value_or(config_.maxSpeakers.value_or(std::numeric_limits<int>::max())));
    // The toolkit takes only an exact count: a threshold result outside the
    // limits is clustered once more with the nearest allowed count.
    int found = speakerCount(raw);
    // An exact count was already used in the first run, so only a threshold result is repeated.
    // With limits 2 to 4, 6 found becomes 4 and 1 becomes 2; 0 found means no speech and is left
    // alone.
    if (!config_.numSpeakers && found > 0 && (found < low || found > high)) {
      const int count = std::clamp(found, low, high);
      logger().info("Clustering again with %ld speakers (the threshold gave %ld)", count, found);
      setClusters(count);
      raw = runOffline(sd_.get(), samples);
      found = speakerCount(raw);
    }
    // The toolkit's result can still be outside the limits (asked for one
    // cluster, it may still label two): ours then splits or joins the
    // segments' pieces by their embeddings.
    if (found > 0 && (found < low || found > high)) {
      // An exact count can reach this branch too: with numSpeakers 3 and 2 found, both limits are
      // 3 and the clamp gives 3.
      const int count = std::clamp(found, low, high);
      logger().info("The toolkit's clustering gave %ld speakers; clustering the segments' embeddings into %ld", found,
                    count);
      raw = clusterPieces(samples, raw, count);
      logger().info("Speaker count %ld from our clustering of the segments' embeddings", speakerCount(raw));
    } else if (found > 0) {
      logger().info("Speaker count %ld from the toolkit's clustering", found);
      raw = checkByVoice(samples, std::move(raw), low, high);
    }
    ToolkitResult out;
    for (const auto& [speaker, stretch] : raw.segments) out.segments.push_back({labelFor(speaker), stretch.start, stretch.end});
    // Embeddings come from the final segments, so a piece that moved counts for its new speaker. A
    // speaker whose audio gives no embedding keeps its segments but is missing from `embeddings`.
    for (const auto& local : raw.speakers) {
      if (auto embedding = extractor_.compute(gather(samples, local.stretches, kMaxEmbeddingSeconds))) {
        out.embeddings.emplace_back(labelFor(local.id), std::move(*embedding));
      }
    }
    return out;
  }

 private:
  // Counted from the stretches themselves, not taken from the number the library reports.
  static int speakerCount(const RawDiarization& raw) {
    return static_cast<int>(std::count_if(raw.speakers.begin(), raw.speakers.end(),
                                          [](const LocalSpeaker& l) { return !l.stretches.empty(); }));
  }

  // The segmentation model can hear two similar voices with a short pause
  // between their turns as one local speaker in every window, and the
  // toolkit's clustering then gives both turns one speaker. So each segment
  // of the toolkit's is cut into pieces of about a second whose own voices
  // are checked against the speakers' (checkPieceSpeakers). Pieces that
  // overlap another speaker's segment hold two voices and are not checked.
  // The result is kept only when the count stays within the limits.
  RawDiarization checkByVoice(std::span<const float> samples, RawDiarization raw, int low, int high) const {
    // With a single speaker there is no other voice to compare a piece with.
    if (speakerCount(raw) < 2) return raw;
    // `spans` and `pieces` run in parallel: index i is the same piece in both, and later in
    // `speakers`.
    std::vector<Stretch> spans;
    std::vector<SpeakerPiece> pieces;
    for (std::size_t k = 0; k < raw.segments.size(); ++k) {
      const auto& [speaker, s] = raw.segments[k];
      const double length = s.end - s.start;
      // Written this way round so that a NaN length is skipped along with zero and negative ones.
      if (!(length > 0)) continue;
      // Rounding down keeps pieces at about a second or longer: 3.7 s gives three of 1.23 s, while
      // 0.6 s stays one piece, too short to embed.
      const int parts = std::max(1, static_cast<int>(length / kMinPieceSeconds));
      for (int i = 0; i < parts; ++i) {
        // Both ends are computed from the segment's start rather than by adding up a step, so
        // rounding errors do not pile up and a piece ends exactly where the next begins.
        const Stretch piece{static_cast<float>(s.start + length * i / parts),
                            static_cast<float>(s.start + length * (i + 1) / parts)};
        // Segments that only touch do not overlap: for a piece from 4 to 5 s and another speaker's
        // segment from 5 to 7 s, `5 < 5` is false.
        const bool overlapped = std::any_of(raw.segments.begin(), raw.segments.end(), [&](const auto& other) {
          return other.first != speaker && other.second.start < piece.end && piece.start < other.second.end;
        });
        // Each piece enters the list, even one that gets no embedding, because the segments are
        // rebuilt from the pieces and a gap here would lose speech.
        SpeakerPiece checked{speaker, static_cast<int>(k), piece.end - piece.start, {}};
        if (!overlapped && piece.end - piece.start >= kMinPieceSeconds) {
          if (auto e = extractor_.compute(gather(samples, {piece}, kMaxEmbeddingSeconds))) {
            checked.embedding = std::move(*e);
          }
        }
        spans.push_back(piece);
        pieces.push_back(std::move(checked));
      }
    }
    const std::vector<int> speakers = checkPieceSpeakers(pieces, config_.minDurationOn);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) moved += speakers[i] != pieces[i].speaker;
    logger().info("Checked %ld pieces of the toolkit's segments by their voices; %ld moved to another speaker",
                  pieces.size(), moved);
    // Without a move the library's segments go back as they were, not rebuilt from pieces.
    if (moved == 0) return raw;
    // Neighbouring pieces of one segment and one speaker are one stretch
    // again; a speaker's stretches closer than the shortest gap are joined,
    // as the toolkit joins them.
    std::map<int, std::vector<Stretch>> bySpeaker;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto& list = bySpeaker[speakers[i]];
      // The previous piece had the same speaker, so the back of this list is its stretch and can
      // be extended. A segment whose pieces go to 0, 0, 1, 0 gives speaker 0 two stretches and
      // speaker 1 one.
      if (i > 0 && pieces[i - 1].segment == pieces[i].segment && speakers[i - 1] == speakers[i]) {
        list.back().end = spans[i].end;
      } else {
        list.push_back(spans[i]);
      }
    }
    std::vector<std::pair<int, Stretch>> segments;
    for (auto& [speaker, list] : bySpeaker) {
      std::sort(list.begin(), list.end(), [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
      std::vector<Stretch> joined;
      for (const auto& s : list) {
        // With a minDurationOff of 0.5, stretches 2.0 to 5.0 and 5.4 to 7.0 become 2.0 to 7.0.
        // Each speaker is joined alone, so another voice in the gap does not prevent it. The max
        // covers a stretch that lies inside the one before.
        if (!joined.empty() && s.start - joined.back().end <= config_.minDurationOff) {
          joined.back().end = std::max(joined.back().end, s.end);
        } else {
          joined.push_back(s);
        }
      }
      for (const auto& s : joined) segments.push_back({speaker, s});
    }
    // The segments were collected speaker by speaker; withSpeakers needs them in time order to
    // list speakers by first appearance.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
    RawDiarization out = withSpeakers(std::move(segments));
    const int count = speakerCount(out);
    // Moves can change the count: if numSpeakers is 2 and one speaker loses all its pieces, the
    // count is 1 and `raw`, which was only read, is returned.
    if (count < low || count > high) {
      logger().info("Kept the toolkit's segments: checked by their voices they give %ld speakers", count);
      return raw;
    }
    return out;
  }

  // The segments' speakers in order of first appearance, with their speech.
  static RawDiarization withSpeakers(std::vector<std::pair<int, Stretch>> segments) {
    RawDiarization out;
    out.segments = std::move(segments);
    for (const auto& [speaker, s] : out.segments) {
      auto it = std::find_if(out.speakers.begin(), out.speakers.end(),
                             [&](const LocalSpeaker& l) { return l.id == speaker; });
      if (it == out.speakers.end()) it = out.speakers.insert(out.speakers.end(), LocalSpeaker{speaker, 0.0f, {}});
      it->speech += s.end - s.start;
      it->stretches.push_back(s);
    }
    out.numSpeakers = static_cast<int>(out.speakers.size());
    return out;
  }

  // The toolkit's segments cut into pieces of at most a few seconds, each
  // piece embedded, the pieces of at least a second clustered into `count`
  // speakers and every shorter one (or one without an embedding) given the
  // speaker whose mean embedding is nearest, else that of its neighbour in time.
  RawDiarization clusterPieces(std::span<const float> samples, const RawDiarization& raw, int count) const {
    // A speaker of -1 means not placed yet; the three passes below fill it in from the surest
    // evidence to the weakest.
    struct Piece {
      Stretch stretch;
      std::optional<std::vector<float>> embedding;
      int speaker = -1;
    };
    double speech = 0;
    for (const auto& [speaker, s] : raw.segments) speech += std::max(0.0f, s.end - s.start);
    // Long recordings get longer pieces, so the clustering stays small.
    const double longest = std::max(kMaxPieceSeconds, speech / kMaxPieces);
    std::vector<Piece> pieces;
    for (const auto& [speaker, s] : raw.segments) {
      const double length = s.end - s.start;
      if (!(length > 0)) continue;
      // Rounded up, so no piece is longer than `longest`: 7 s at 3 s gives three pieces of 2.33 s.
      const int parts = static_cast<int>(std::ceil(length / longest));
      for (int i = 0; i < parts; ++i) {
        const auto start = static_cast<float>(s.start + length * i / parts);
        const auto end = static_cast<float>(s.start + length * (i + 1) / parts);
        pieces.push_back({{start, end}, extractor_.compute(gather(samples, {{start, end}}, kMaxEmbeddingSeconds)), -1});
      }
    }
    // The neighbour search and the final merge both rely on time order across all segments.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.stretch.start < b.stretch.start; });
    std::vector<std::size_t> reliable;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].embedding && pieces[i].stretch.end - pieces[i].stretch.start >= kMinPieceSeconds) reliable.push_back(i);
    }
    // Too few long pieces for `count` clusters: every piece with an embedding takes part instead.
    // For count 3, two long and five short ones make seven.
    if (static_cast<int>(reliable.size()) < count) {
      reliable.clear();
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].embedding) reliable.push_back(i);
      }
    }
    std::vector<std::vector<float>> vectors;
    for (auto i : reliable) vectors.push_back(*pieces[i].embedding);
    const std::vector<int> labels = clusterByDistance(vectors, count);
    std::map<int, std::vector<float>> means;
    for (std::size_t k = 0; k < reliable.size(); ++k) {
      // A piece left without a label stays at -1 and is placed by the passes below.
      if (labels[k] < 0) continue;
      pieces[reliable[k]].speaker = labels[k];
      // The sums are not divided by their number of pieces: cosine distance depends only on
      // direction, so a sum serves as well as a mean.
      auto& mean = means[labels[k]];
      const auto& e = *pieces[reliable[k]].embedding;
      if (mean.empty()) mean.assign(e.size(), 0.0f);
      // Embeddings are summed as unit vectors, so a loud piece weighs no more.
      const float norm = std::sqrt(std::inner_product(e.begin(), e.end(), e.begin(), 0.0f));
      for (std::size_t j = 0; j < e.size(); ++j) mean[j] += e[j] / norm;
    }
    // The means no longer change here, so the order in which these pieces are placed does not
    // matter.
    for (auto& piece : pieces) {
      if (piece.speaker >= 0 || !piece.embedding) continue;
      float best = std::numeric_limits<float>::infinity();
      for (const auto& [label, mean] : means) {
        const float d = cosineDistance(*piece.embedding, mean);
        // On equal distances the lowest label wins, since the map is walked in order. A NaN
        // distance is never smaller, so such a piece is left to the next pass.
        if (d < best) {
          best = d;
          piece.speaker = label;
        }
      }
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].speaker >= 0) continue;
      // Looks one place away, then two and so on, the earlier side first. Pieces filled a moment
      // ago count too: with speakers 0, -1, -1, 1, the second takes 0 and the third then takes 0
      // from it.
      for (std::size_t k = 1; k < pieces.size() && pieces[i].speaker < 0; ++k) {
        if (i >= k && pieces[i - k].speaker >= 0) pieces[i].speaker = pieces[i - k].speaker;
        else if (i + k < pieces.size() && pieces[i + k].speaker >= 0) pieces[i].speaker = pieces[i + k].speaker;
      }
    }
    std::vector<std::pair<int, Stretch>> segments;
    for (const auto& piece : pieces) {
      // The search above reaches the whole list, so this happens only when no piece got a speaker;
      // the result is then empty.
      if (piece.speaker < 0) continue;
      // Neighbouring pieces of one speaker are one segment again.
      if (!segments.empty() && segments.back().first == piece.speaker &&
          piece.stretch.start - segments.back().second.end <= config_.minDurationOff) {
        // Only the latest segment is extended, so another speaker's piece in between keeps two
        // segments apart. The max is for pieces of overlapping segments, where a later start can
        // have an earlier end.
        segments.back().second.end = std::max(segments.back().second.end, piece.stretch.end);
      } else {
        segments.push_back({piece.speaker, piece.stretch});
      }
    }
    RawDiarization out = withSpeakers(std::move(segments));
    logger().info("Clustered %ld pieces of the toolkit's segments (%ld with an embedding)", pieces.size(),
                  vectors.size());
    return out;
  }

  // Changes the clustering without loading the models again. The library reads only the clustering
  // part of this config, so the rest can stay zero.
  void setClusters(int count) {
    SherpaOnnxOfflineSpeakerDiarizationConfig config;
    std::memset(&config, 0, sizeof config);
    config.clustering.num_clusters = count;
    config.clustering.threshold = config_.clusteringThreshold;
    SherpaOnnxOfflineSpeakerDiarizationSetConfig(sd_.get(), &config);
  }

  OfflineConfig config_;
  std::string segmentation_;
  std::string embedding_;
  OfflineHandle sd_;
  Extractor extractor_;
  // Guards the settings on sd_ and also extractor_, whose compute() must not run twice at once.
  std::mutex mutex_;
};

// The extractor is shared by the diarizers made from this pair, while each of them loads its own
// segmentation from the paths. Diarizers that share a pair must not compute at the same time.
class SherpaModels final : public ModelPair {
 public:
  // Inside the initialisers the names mean the parameters, not the members of the same name.
  SherpaModels(fs::path segmentation, fs::path embedding, int threads)
      : segmentation(segmentation.string()), embedding(embedding.string()), threads(threads),
        extractor(embedding, threads) {}
  std::string segmentation;
  std::string embedding;
  int threads;
  Extractor extractor;
};

// Ours on the toolkit's offline pieces: each piece is diarized on its own and
// its speakers are matched to the speakers known so far by cosine distance.
class SherpaOnline final : public OnlineDiarizer {
 public:
  // sd_ is built from models_, not from the parameter, which has been moved from by then; models_
  // must therefore stay declared before sd_. The minimum segment length is 0 because short speech
  // is judged later by a speaker's total.
  SherpaOnline(const RealtimeConfig& config, std::shared_ptr<const SherpaModels> models)
      : config_(config),
        models_(std::move(models)),
        sd_(createOffline(models_->segmentation, models_->embedding, models_->threads, config.clusteringThreshold,
                          config.numClusters, 0.0f, config.minSilenceGap)) {}

  ToolkitResult diarize(std::span<const float> samples, int sampleRate, double timeOffset) override {
    if (sampleRate != kSampleRate) {
      throw DiarizationError::diarizationFailed("Expected 16000 Hz audio, got " + std::to_string(sampleRate) + " Hz");
    }
    ToolkitResult out;
    const auto piece = static_cast<std::size_t>(std::max(1.0f, config_.chunkDuration) * kSampleRate);
    const auto overlap = static_cast<std::size_t>(std::clamp(config_.chunkOverlap, 0.0f, config_.chunkDuration / 2) *
                                                  kSampleRate);
    // With 10 s chunks and 2 s overlap, pieces are 160000 samples and start every 128000, that is
    // at 0, 8 and 16 s.
    const std::size_t step = std::max<std::size_t>(piece - overlap, 1);
    for (std::size_t begin = 0; begin < samples.size(); begin += step) {
      const auto part = samples.subspan(begin, std::min(piece, samples.size() - begin));
      // The offset is added in double and narrowed only for the output. With timeOffset 60, the
      // piece at sample 160000 starts at 70 s and a stretch at 1.5 s in it becomes 71.5 s.
      const double partStart = timeOffset + static_cast<double>(begin) / kSampleRate;
      const RawDiarization raw = runOffline(sd_.get(), part);
      for (const auto& local : raw.speakers) {
        // The sum over the piece counts, not each stretch: three of 0.4 s make 1.2 s and pass the
        // default of 1.0. A speaker below it gives no segments at all.
        if (local.speech < config_.minSpeechDuration) continue;
        auto embedding = models_->extractor.compute(gather(part, local.stretches, kMaxEmbeddingSeconds));
        if (!embedding) continue;
        // The known speakers change at once, so the next local speaker is compared with the
        // updated list. Two local speakers of one piece can get the same label.
        const std::string label = place(*embedding, local.speech);
        for (const auto& s : local.stretches) {
          out.segments.push_back({label, static_cast<float>(partStart + s.start), static_cast<float>(partStart + s.end)});
        }
      }
      // This piece reached the end. With an overlap, going on would diarize a last piece made only
      // of samples already heard.
      if (begin + piece >= samples.size()) break;
    }
    std::stable_sort(out.segments.begin(), out.segments.end(),
                     [](const ToolkitSegment& a, const ToolkitSegment& b) { return a.start < b.start; });
    for (const auto& segment : out.segments) {
      const bool listed = std::any_of(out.embeddings.begin(), out.embeddings.end(),
                                      [&](const auto& e) { return e.first == segment.label; });
      // Read after all pieces are placed, so it is the latest mean. The optional always has a
      // value here: each label came from place(), and known_ never loses an entry.
      if (!listed) out.embeddings.emplace_back(segment.label, *speakerEmbedding(segment.label));
    }
    return out;
  }

  std::optional<std::vector<float>> speakerEmbedding(const std::string& label) const override {
    for (const auto& k : known_) {
      if (k.label == label) return k.mean;
    }
    return std::nullopt;
  }

 private:
  // `count` is the number of embeddings averaged in `mean`, the first one included.
  struct Known {
    std::string label;
    std::vector<float> mean;
    std::int64_t count = 1;
  };

  // The label of the nearest known speaker within the threshold (the first
  // of equals), its mean moved towards this voice when it spoke long enough;
  // else a new speaker.
  std::string place(const std::vector<float>& embedding, float speech) {
    // Points into known_, so it must not be used after the push_back below, which can move the
    // elements.
    Known* best = nullptr;
    float bestDistance = std::numeric_limits<float>::infinity();
    for (auto& k : known_) {
      const float d = cosineDistance(k.mean, embedding);
      if (d < bestDistance) {
        bestDistance = d;
        best = &k;
      }
    }
    if (best && bestDistance <= config_.clusteringThreshold) {
      if (speech >= config_.minEmbeddingUpdateDuration) {
        const auto n = static_cast<float>(best->count);
        // A running mean: with count 3, a value of 0.2 and a new 0.6 give (0.2 * 3 + 0.6) / 4 =
        // 0.3. Shorter speech gets the label too but leaves the mean as it was.
        for (std::size_t i = 0; i < best->mean.size(); ++i) best->mean[i] = (best->mean[i] * n + embedding[i]) / (n + 1);
        ++best->count;
      }
      return best->label;
    }
    // The first voice lands here, since nothing is known yet, and becomes speaker_0. Numbers only
    // go up, so a label is not given to a second voice.
    known_.push_back({labelFor(nextLabel_++), embedding, 1});
    return known_.back().label;
  }

  RealtimeConfig config_;
  std::shared_ptr<const SherpaModels> models_;
  OfflineHandle sd_;
  // Keeps the labels equal between calls. It is not cleared, so a recording that should start with
  // no known speakers needs a new diarizer.
  std::vector<Known> known_;
  int nextLabel_ = 0;
};

// hardware_concurrency may return 0 when it cannot tell, which counts as one core. Two cores give
// 2 threads, sixteen give 4.
int defaultThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(4u, cores));
}

class SherpaToolkit final : public DiarizationToolkit {
 public:
  explicit SherpaToolkit(SherpaToolkitOptions options) : options_(std::move(options)) {
    if (options_.files.empty()) options_.files = speakerModelFiles();
    // The order matters as well: index 0 is loaded as the segmentation model and index 1 as the
    // embedding model.
    if (options_.files.size() != 2) throw std::invalid_argument("The speaker models are two files");
    // A given folder wins over the data folder. With neither, folder_ stays empty and construction
    // still succeeds; ensureFiles throws when models are needed.
    if (options_.folder) {
      folder_ = options_.folder;
    } else if (auto data = base::paths::applicationDataDirectory()) {
      folder_ = *data / "models" / "speaker-diarization";
    }
    if (options_.numThreads <= 0) options_.numThreads = defaultThreads();
  }

  std::optional<fs::path> modelFolder() const override { return folder_; }

  bool modelsPresent() const override {
    if (!folder_) return false;
    std::error_code ec;
    // The error_code form does not throw, so a file that cannot be examined counts as missing.
    return std::all_of(options_.files.begin(), options_.files.end(),
                       [&](const SpeakerModelFile& f) { return fs::is_regular_file(*folder_ / f.fileName, ec); });
  }

  std::unique_ptr<OfflineDiarizer> prepareOffline(const OfflineConfig& config) override {
    // Must come before path(), which dereferences folder_ without a check; this call throws when
    // there is none.
    ensureFiles();
    return std::make_unique<SherpaOffline>(path(0), path(1), options_.numThreads, config);
  }

  std::shared_ptr<const ModelPair> loadModelPair() override {
    ensureFiles();
    return std::make_shared<SherpaModels>(path(0), path(1), options_.numThreads);
  }

  std::unique_ptr<OnlineDiarizer> makeOnline(const RealtimeConfig& config,
                                             const std::shared_ptr<const ModelPair>& models) override {
    auto sherpa = std::dynamic_pointer_cast<const SherpaModels>(models);
    // The cast gives null both for a null pair and for one of another toolkit's type.
    if (!sherpa) throw DiarizationError::modelsNotLoaded();
    return std::make_unique<SherpaOnline>(config, std::move(sherpa));
  }

 private:
  fs::path path(std::size_t i) const { return *folder_ / options_.files[i].fileName; }

  // Every file present with its pinned digest: a file that differs is
  // removed and fetched again, a download that differs once more fails.
  void ensureFiles() {
    if (!folder_) throw DiarizationError::diarizationFailed("There is no data folder for the speaker models");
    // Held through checks and downloads, so two callers cannot fetch the same file at once; the
    // second waits and then finds it verified.
    std::lock_guard lock(filesMutex_);
    fs::create_directories(*folder_);
    for (const auto& f : options_.files) {
      const fs::path target = *folder_ / f.fileName;
      std::error_code ec;
      if (fs::is_regular_file(target, ec)) {
        const auto stamp = fs::last_write_time(target, ec);
        const auto size = fs::file_size(target, ec);
        auto known = verified_.find(f.fileName);
        // Hashing reads the whole file, so a match is remembered with the file's time and size and
        // the hash is skipped while both are unchanged. The memory lasts as long as this object; a
        // new one hashes each file again.
        if (known != verified_.end() && known->second.first == stamp && known->second.second == size) continue;
        if (base::sha256HexOfFile(target) == f.sha256) {
          verified_[f.fileName] = {stamp, size};
          continue;
        }
        logger().error("Speaker model %s does not have its expected SHA-256; fetching it again", f.fileName);
        fs::remove(target, ec);
      }
      fetch(f, target);
      // fetch() returns only when the download raised no error, so the new file is recorded
      // without being hashed here.
      verified_[f.fileName] = {fs::last_write_time(target, ec), fs::file_size(target, ec)};
    }
  }

  void fetch(const SpeakerModelFile& f, const fs::path& target) const {
    const hub::HubClient hub(options_.hub);
    hub::RepoFile file;
    file.path = f.path;
    file.sha256 = f.sha256;
    for (int attempt = 0;; ++attempt) {
      // Made anew for each attempt, so progress of a failed download is not carried into the next.
      hub::ProgressTracker tracker(f.size, {});
      try {
        hub.downloadFile(f.repository, f.commit, file, target, tracker);
        return;
      } catch (const hub::HubError& e) {
        // Only a digest mismatch on the first attempt is tried again. Other errors, such as a lost
        // connection, and a second mismatch go to the caller unchanged.
        if (e.kind() != hub::HubError::Kind::integrity || attempt > 0) throw;
        logger().error("Downloaded %s has the wrong SHA-256; fetching it once more", f.fileName);
      }
    }
  }

  SherpaToolkitOptions options_;
  std::optional<fs::path> folder_;
  std::mutex filesMutex_;
  std::map<std::string, std::pair<fs::file_time_type, std::uintmax_t>> verified_;
};

}  // namespace

// The commit, digest and size of an entry describe one file and must be changed together. With a
// new digest, a file already on disk under the same name no longer matches and is fetched again.
const std::vector<SpeakerModelFile>& speakerModelFiles() {
  // pyannote segmentation 3.0 as exported by sherpa-onnx (MIT), and
  // 3D-Speaker's ERes2Net base embedding model (Apache-2.0).
  static const std::vector<SpeakerModelFile> files = {
      {"csukuangfj/sherpa-onnx-pyannote-segmentation-3-0", "9403a6902bb58e3d5ae8c7e77c3422de279db2e0", "model.onnx",
       "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079", 5992913, "segmentation.onnx"},
      {"csukuangfj/speaker-embedding-models", "0743f301363dec56491a490f6d6cbc9d67f9a3bf",
       "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
       "1a331345f04805badbb495c775a6ddffcdd1a732567d5ec8b3d5749e3c7a5e4b", 39593761, "embedding.onnx"},
  };
  return files;
}

// An empty file list in the options stands for the built-in pair; any other number than two throws
// std::invalid_argument.
std::unique_ptr<DiarizationToolkit> makeSherpaToolkit(SherpaToolkitOptions options) {
  return std::make_unique<SherpaToolkit>(std::move(options));
}

}  // namespace mirel::speakers
