/*
 * Captures the sound of the default sink, or of one application playing on it, and hands it on as
 * converted sample blocks with a level for each chunk. startCapture only marks the capture as
 * running and queues setUpStream on the task pool, which picks the target, builds the converter
 * and starts the backend's stream. The stream's callbacks then run on the shared State, which
 * outlives the provider if needed and reaches it through a weak pointer. A generation number,
 * raised at each start, ties set-up, chunks and failures to their own capture, so late ones are
 * ignored. Calling prepare first is optional and only saves work at the start.
 */
#include "audio/system_audio_capture_service.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/task_pool.h"
#include "platform/audio/audio_converter.h"

namespace mirel::audio {

using platform::audio::AudioConverter;

// Held by shared pointer by the provider, the stream's handlers and the prefetch task, so a late
// callback still finds valid locks and buffers after the provider is gone. Where both locks are
// needed, outputMutex is taken first and mutex inside it, as onChunk does when it counts samples.
struct SystemAudioCaptureService::State {
  base::Logger log{"SystemAudioCaptureService"};
  std::shared_ptr<CaptureBackend> backend;

  // "com.mirel.systemaudiocapture": the flag, the take's count, the content
  // fetched ahead and (in the provider) the stream.
  mutable std::mutex mutex;
  bool capturing = false;
  // True from startCapture until that capture's set-up ends. A stop in between leaves it true
  // until the pool task finishes.
  bool settingUp = false;
  // Raised by each start and never by a stop. If a stream was started as 1 and a new capture is 2,
  // chunks still arriving from the first no longer match and are dropped.
  std::uint64_t generation = 0;
  // Converted samples of the current take, set back to zero by startCapture.
  std::int64_t capturedSampleCount = 0;
  // Filled by prepare and taken out by the next set-up, so it serves one start at most.
  std::optional<ShareableContent> cachedContent;

  // "com.mirel.systemaudiocapture.output": the converter side, used by the
  // capture thread; prepare and set-up write it before a stream runs.
  std::mutex outputMutex;
  std::unique_ptr<AudioConverter> converter;
  // The format the current converter was built for. It is set only together with the converter, so
  // comparing a chunk with it tells whether a rebuild is needed.
  std::optional<StreamFormat> inputFormat;
  std::vector<float> inputBuffer;
  std::vector<float> outputBuffer;

  // These three are atomic so that the accessors can read them without waiting for a conversion
  // under outputMutex. The buffer count runs on across takes and includes chunks that are dropped.
  std::atomic<std::int64_t> audioBufferCount{0};
  std::atomic<std::uint32_t> outputCapacity{0};
  std::atomic<std::uint64_t> converterBuilds{0};

  // With outputMutex held. Replaces the converter only on success.
  void setupConverter(std::uint32_t channels, double sampleRate);
  void growOutput(std::uint32_t capacity);
  void onChunk(const std::weak_ptr<SystemAudioCaptureService>& owner, std::uint64_t streamGeneration,
               const AudioChunk& chunk);
  void onFailure(const std::weak_ptr<SystemAudioCaptureService>& owner, std::uint64_t streamGeneration,
                 const CaptureBackendError& error);
};

namespace {

// The permission message is used for a refused access only; an unavailable device carries no text,
// and other failures keep the backend's own.
AudioCaptureProviderError fromBackend(const CaptureBackendError& error, const std::string& permissionMessage) {
  switch (error.kind()) {
    case CaptureBackendError::Kind::accessDenied:
      return AudioCaptureProviderError::permissionDenied(permissionMessage);
    case CaptureBackendError::Kind::unavailable:
      return AudioCaptureProviderError::deviceNotAvailable();
    case CaptureBackendError::Kind::failed:
      break;
  }
  return AudioCaptureProviderError::captureFailed(error.what());
}

// Log text only: two streams a and b give ["a", "b"], and no streams give [].
std::string quotedList(const std::vector<PlayingStream>& streams) {
  std::string out = "[";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + streams[i].applicationId + "\"";
  }
  return out + "]";
}

}  // namespace

std::string SystemAudioCaptureService::CaptureMode::description() const {
  return kind == Kind::systemAudio ? "systemAudio" : "application(" + applicationId + ")";
}

// The assignment happens after construction has succeeded, so a throw leaves the old converter and
// its inputFormat in place as a matching pair.
void SystemAudioCaptureService::State::setupConverter(std::uint32_t channels, double sampleRate) {
  // Written as a negated comparison so that a NaN rate is refused along with zero and negative
  // ones.
  if (channels == 0 || !(sampleRate > 0))
    throw AudioCaptureProviderError::configurationFailed("Failed to create input audio format");
  try {
    converter = std::make_unique<AudioConverter>(sampleRate, static_cast<int>(channels), AudioConverter::Mode::stream);
  } catch (const std::exception&) {
    throw AudioCaptureProviderError::configurationFailed("Failed to create audio converter");
  }
  inputFormat = StreamFormat{sampleRate, channels};
  converterBuilds.fetch_add(1);
}

// Only ever grows, and swaps in an empty vector, so the old contents are lost. It must therefore
// run before a conversion writes its output. Requires outputMutex.
void SystemAudioCaptureService::State::growOutput(std::uint32_t capacity) {
  if (outputCapacity.load() >= capacity) return;
  std::vector<float> bigger;
  bigger.reserve(capacity);
  outputBuffer.swap(bigger);
  outputCapacity.store(capacity);
}

// Runs for each chunk of a stream: checks that the capture is still current, brings the samples
// into interleaved float, reports the level, converts and delivers. A chunk that cannot be used is
// dropped without an error, and the capture goes on.
void SystemAudioCaptureService::State::onChunk(const std::weak_ptr<SystemAudioCaptureService>& owner,
                                               std::uint64_t streamGeneration, const AudioChunk& chunk) {
  const std::int64_t n = audioBufferCount.fetch_add(1) + 1;
  if (n == 1) {
    log.debug("Received first audio buffer from PulseAudio");
  } else if (n % 100 == 0) {
    std::int64_t total;
    {
      std::lock_guard lock(mutex);
      total = capturedSampleCount;
    }
    log.debug("Received %ld audio buffers, total samples: %ld", n, total);
  }

  {
    // The lock is released before the conversion, so a stop need not wait for it. A chunk already
    // past this check can thus still be delivered after the stop.
    std::lock_guard lock(mutex);
    if (!capturing || generation != streamGeneration) return;
  }
  if (chunk.frames < 1 || chunk.channels == 0 || !(chunk.sampleRate > 0)) return;
  if (n <= 1) {
    log.info("Audio format from PulseAudio:");
    log.info("  Sample rate: %f", chunk.sampleRate);
    log.info("  Channels: %u", chunk.channels);
    log.info("  Bits per channel: %u", chunk.bitsPerChannel);
    log.info("  Bytes per frame: %u", chunk.bitsPerChannel / 8 * chunk.channels);
    log.info("  Sample type: %s", chunk.sampleType == SampleType::floatingPoint ? "float" : "integer");
    log.info("  Interleaved: %{bool}d", chunk.interleaved);
  }

  std::lock_guard outputLock(outputMutex);
  // Follows a format that changes while the stream runs: a chunk at 44,100 Hz after chunks at
  // 48,000 Hz builds a new converter before it is converted.
  if (!inputFormat || inputFormat->sampleRate != chunk.sampleRate || inputFormat->channels != chunk.channels) {
    try {
      setupConverter(chunk.channels, chunk.sampleRate);
    } catch (const AudioCaptureProviderError&) {
      return;  // the next chunk tries again
    }
  }
  if (!converter || !inputFormat) return;
  if (!chunk.data || chunk.byteCount < 1) return;

  const std::size_t bytesPerSample = chunk.bitsPerChannel / 8;
  const bool isFloat = chunk.sampleType == SampleType::floatingPoint;
  // Only 32-bit float and 16-bit integer samples are read; the copying below relies on these
  // widths.
  if (isFloat ? bytesPerSample != 4 : bytesPerSample != 2) return;

  const std::size_t channels = chunk.channels;
  const std::size_t frames = chunk.frames;
  // Sized for the claimed frames and filled with zeros, so frames whose bytes are absent become
  // silence.
  inputBuffer.assign(frames * channels, 0.0f);
  const auto* bytes = static_cast<const unsigned char*>(chunk.data);
  // Reads through memcpy because the bytes need not be aligned for the sample type. Integers are
  // scaled by 32,768: -32768 becomes -1.0 and 16384 becomes 0.5.
  auto sampleAt = [&](std::size_t element) {
    if (isFloat) {
      float v;
      std::memcpy(&v, bytes + element * 4, 4);
      return v;
    }
    std::int16_t v;
    std::memcpy(&v, bytes + element * 2, 2);
    return static_cast<float>(v) / 32768.0f;
  };
  const std::size_t elements = chunk.byteCount / bytesPerSample;
  if (chunk.interleaved) {
    // Bounded by the bytes present, not only by the claimed frame count.
    const std::size_t present = std::min(frames, elements / channels);
    for (std::size_t f = 0; f < present; ++f)
      for (std::size_t c = 0; c < channels; ++c) inputBuffer[f * channels + c] = sampleAt(f * channels + c);
  } else {
    // Here each channel's samples lie in one run. With 960 elements and two channels a run is 480
    // long, so the second channel's first sample is element 480 and goes to inputBuffer[1].
    const std::size_t perChannel = elements / channels;
    const std::size_t present = std::min(frames, perChannel);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < present; ++i) inputBuffer[i * channels + c] = sampleAt(c * perChannel + i);
  }

  // Root mean square of the first channel alone, over all claimed frames including silent filling;
  // a steady 0.5 gives 0.5. It goes out before the conversion, so a chunk that yields no output
  // still reports a level.
  float sum = 0.0f;
  for (std::size_t f = 0; f < frames; ++f) sum += inputBuffer[f * channels] * inputBuffer[f * channels];
  detail::deliver(owner, &AudioCaptureProvider::onAudioLevel, std::sqrt(sum / static_cast<float>(frames)));

  // Output frames expected at the capture rate, rounded up with one to spare. From 48 kHz to 16
  // kHz, 9,600 frames give 3,201. The cap keeps the cast to 32 bits in range, and the minimum of
  // 1,024 avoids regrowing for small chunks.
  const double estimate = std::ceil(kCaptureSampleRate / inputFormat->sampleRate * static_cast<double>(frames)) + 1.0;
  const auto needed = static_cast<std::uint32_t>(std::min(estimate, 4294967295.0));
  growOutput(std::max<std::uint32_t>(needed, 1024));

  outputBuffer.clear();
  try {
    converter->convert(inputBuffer.data(), frames, outputBuffer);
  } catch (const std::exception&) {
    return;
  }
  // A conversion may succeed and yet give no samples; no empty block is delivered then.
  if (outputBuffer.empty()) return;
  // The block is a copy that the receiver can own, while outputBuffer keeps its storage for the
  // next chunk.
  std::vector<float> block(outputBuffer.begin(), outputBuffer.end());
  {
    std::lock_guard lock(mutex);
    capturedSampleCount += static_cast<std::int64_t>(block.size());
  }
  detail::deliver(owner, &AudioCaptureProvider::onAudioBuffer, std::move(block));
}

// Ends the capture when its stream breaks. The flag is cleared before the error is delivered, so a
// handler may call startCapture again at once. The stream object stays in stream_ until a later
// set-up replaces it or the provider is destroyed.
void SystemAudioCaptureService::State::onFailure(const std::weak_ptr<SystemAudioCaptureService>& owner,
                                                 std::uint64_t streamGeneration, const CaptureBackendError& error) {
  log.error("Stream stopped with error: %s", error.what());
  {
    std::lock_guard lock(mutex);
    if (!capturing || generation != streamGeneration) return;
    capturing = false;
  }
  detail::deliver(owner, &AudioCaptureProvider::onError, AudioCaptureProviderError::captureFailed(error.what()));
}

std::shared_ptr<SystemAudioCaptureService> SystemAudioCaptureService::create(CaptureMode mode) {
  return create(std::move(mode), Dependencies{});
}

std::shared_ptr<SystemAudioCaptureService> SystemAudioCaptureService::create(CaptureMode mode,
                                                                             Dependencies dependencies) {
  return std::make_shared<SystemAudioCaptureService>(Token{}, std::move(mode), std::move(dependencies));
}

// The State gets its own reference to the backend because the prefetch task may outlive this
// object.
SystemAudioCaptureService::SystemAudioCaptureService(Token, CaptureMode mode, Dependencies dependencies)
    : mode_(std::move(mode)),
      backend_(dependencies.backend ? std::move(dependencies.backend) : makePulseCaptureBackend()),
      state_(std::make_shared<State>()) {
  state_->backend = backend_;
}

// Clearing the flag makes callbacks that are still under way drop their chunks. The stream is
// destroyed after the lock is released, since those callbacks take the same mutex and a close that
// waited for them could not finish.
SystemAudioCaptureService::~SystemAudioCaptureService() {
  std::unique_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(state_->mutex);
    state_->capturing = false;
    stream = std::move(stream_);
  }
  stream.reset();
}

bool SystemAudioCaptureService::isCapturing() const {
  std::lock_guard lock(state_->mutex);
  return state_->capturing;
}

bool SystemAudioCaptureService::isSettingUp() const {
  std::lock_guard lock(state_->mutex);
  return state_->settingUp;
}

std::int64_t SystemAudioCaptureService::audioBufferCount() const { return state_->audioBufferCount.load(); }
std::uint32_t SystemAudioCaptureService::outputCapacity() const { return state_->outputCapacity.load(); }
std::uint64_t SystemAudioCaptureService::converterBuilds() const { return state_->converterBuilds.load(); }

// Builds a converter for the likely format and fetches the content on the pool. Failures are only
// logged, as set-up does both steps itself when needed.
void SystemAudioCaptureService::prepare() {
  auto& log = state_->log;
  log.info("Preparing system audio capture...");
  {
    std::lock_guard lock(state_->outputMutex);
    try {
      state_->setupConverter(2, 48000.0);
      state_->growOutput(1600);
      log.info("Audio converter pre-created for 48kHz stereo -> 16kHz mono");
    } catch (const AudioCaptureProviderError& e) {
      log.error("Could not pre-create audio converter: %s", e.what());
    }
  }
  // The fetch holds the state, not the provider: a provider released
  // meanwhile is not kept alive by it.
  base::TaskPool::shared().submit([state = state_] {
    try {
      ShareableContent content = state->backend->content();
      const std::size_t sinks = content.defaultSink ? 1 : 0, streams = content.streams.size();
      {
        std::lock_guard lock(state->mutex);
        state->cachedContent = std::move(content);
      }
      state->log.info("Pre-fetched shareable content: %ld sinks, %ld streams", sinks, streams);
    } catch (const CaptureBackendError& e) {
      state->log.error("Could not pre-fetch shareable content: %s", e.what());
    }
  });
}

// Throws only when a capture is already running; later trouble arrives through onError. The flag
// is set before the task is queued, so a second call is refused even while set-up is still going
// on.
void SystemAudioCaptureService::startCapture() {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->capturing) throw AudioCaptureProviderError::captureInProgress();
    state_->capturedSampleCount = 0;
    state_->capturing = true;
    state_->settingUp = true;
    generation = ++state_->generation;
  }
  // The set-up keeps the provider until it ends; its failure is reported
  // only while this capture is still the current one.
  base::TaskPool::shared().submit([self = shared_from_this(), generation] {
    try {
      self->setUpStream(generation);
    } catch (const AudioCaptureProviderError& error) {
      bool current;
      {
        std::lock_guard lock(self->state_->mutex);
        // A stop or a newer start makes this false, and the error is then dropped. Otherwise the
        // flag is cleared before the handler is posted, so that the handler can start a new
        // capture.
        current = self->state_->capturing && self->state_->generation == generation;
        if (current) self->state_->capturing = false;
        if (self->state_->generation == generation) self->state_->settingUp = false;
      }
      if (current) {
        base::MainQueue::shared().post([self, error] {
          // Read on the main queue and copied, so the handler stays valid while it runs even if it
          // replaces onError.
          auto handler = self->onError;
          if (handler) handler(error);
        });
      }
    }
  });
}

// Runs on the task pool and throws AudioCaptureProviderError, which the task in startCapture turns
// into onError. No lock is held during the backend calls, so isCapturing and stopCapture do not
// wait for the server.
void SystemAudioCaptureService::setUpStream(std::uint64_t generation) {
  auto& log = state_->log;
  log.info("Setting up system audio capture...");

  std::optional<ShareableContent> content;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out, not copied: the second capture after one prepare asks the server again and sees
    // what plays then.
    content = std::exchange(state_->cachedContent, std::nullopt);
  }
  if (content) {
    log.debug("Using pre-fetched shareable content");
  } else {
    log.debug("Requesting shareable content from PulseAudio...");
    try {
      content = backend_->content();
    } catch (const CaptureBackendError& e) {
      log.error("Failed to get shareable content: %s", e.what());
      throw fromBackend(e, "Sound server access required for system audio capture");
    }
    log.debug("Got shareable content: %ld sinks, %ld streams", content->defaultSink ? 1 : 0, content->streams.size());
  }
  if (!content->defaultSink) {
    log.error("No default sink available for capture");
    throw AudioCaptureProviderError::deviceNotAvailable();
  }

  CaptureTarget target = CaptureTarget::defaultSinkMonitor();
  if (mode_.kind == CaptureMode::Kind::application) {
    log.debug("Looking for application with id: %s", mode_.applicationId);
    log.debug("Available apps: %s", quotedList(content->streams));
    // The first stream with this id is taken; other streams of the same application are not
    // captured. If the list was fetched ahead and the stream has since ended, the backend calls
    // below fail instead.
    auto found = std::find_if(content->streams.begin(), content->streams.end(),
                              [&](const PlayingStream& s) { return s.applicationId == mode_.applicationId; });
    if (found == content->streams.end()) {
      log.error("Application with id '%s' not found in %ld playing streams", mode_.applicationId,
                content->streams.size());
      throw AudioCaptureProviderError::deviceNotAvailable();
    }
    log.debug("Found application stream: %u", found->index);
    target = CaptureTarget::playingStream(found->index);
  }

  StreamFormat format;
  try {
    format = backend_->format(target);
  } catch (const CaptureBackendError& e) {
    log.error("Failed to start capture: %s", e.what());
    throw fromBackend(e, "Sound server access required for system audio capture");
  }
  {
    // Done before the stream starts, so the first chunk finds a converter. It is built even if
    // prepare made one for the same format, which gives every take a fresh converter.
    std::lock_guard lock(state_->outputMutex);
    state_->setupConverter(format.channels, format.sampleRate);
  }

  log.debug("Starting capture stream...");
  CaptureBackend::Handlers handlers;
  // Held weakly because the provider owns the stream and the stream owns its handlers; a strong
  // pointer would form a cycle and the provider would never be destroyed.
  std::weak_ptr<SystemAudioCaptureService> owner = weak_from_this();
  handlers.onChunk = [state = state_, owner, generation](const AudioChunk& chunk) {
    state->onChunk(owner, generation, chunk);
  };
  handlers.onFailure = [state = state_, owner, generation](const CaptureBackendError& error) {
    state->onFailure(owner, generation, error);
  };
  std::unique_ptr<CaptureStream> stream;
  try {
    stream = backend_->start(target, format, std::move(handlers));
  } catch (const CaptureBackendError& e) {
    log.error("Failed to start capture: %s", e.what());
    throw fromBackend(e, std::string("Sound server - ") + e.what());
  }

  // A stop may have come while the stream was being made: keep the stream
  // only for the capture that asked for it, else close it here.
  std::unique_ptr<CaptureStream> discard;
  bool kept;
  {
    std::lock_guard lock(state_->mutex);
    // Also false when the stream failed before this point, since onFailure clears the flag.
    kept = state_->capturing && state_->generation == generation;
    // When kept, the exchange hands back what stream_ held, such as the stream of an earlier
    // capture that failed. Either way discard is destroyed outside the lock.
    discard = kept ? std::exchange(stream_, std::move(stream)) : std::move(stream);
  }
  discard.reset();
  {
    std::lock_guard lock(state_->mutex);
    // An older set-up that ends late must not clear the flag of a newer one.
    if (state_->generation == generation) state_->settingUp = false;
  }
  if (kept) {
    log.info("Successfully started system audio capture with mode: %s", mode_.description());
  } else {
    log.info("System audio capture was stopped during set-up; its stream is closed");
  }
}

// Does nothing when no capture runs. During set-up there is no stream to close yet: clearing the
// flag is enough, and setUpStream then discards the stream it made.
void SystemAudioCaptureService::stopCapture() {
  std::unique_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->capturing) return;
    state_->capturing = false;
    stream = std::move(stream_);
  }
  if (stream) {
    stream.reset();
    state_->log.info("Stopped system audio capture");
  }
}

}  // namespace mirel::audio
