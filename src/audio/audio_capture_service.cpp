/*
 * Records from a backend stream, converts the sound to 16 kHz mono, keeps the samples and posts
 * them in blocks to the owner. startCapture checks the permission, asks for the input format,
 * builds a converter for it and starts the stream, whose handlers work on a State shared with the
 * service. Each stream start raises a generation number, by which chunks and failures of earlier
 * streams are recognised and dropped. Where both locks are needed, converterMutex is taken before
 * mutex; the stream is released with neither held.
 */
#include "audio/audio_capture_service.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "base/logging.h"
#include "platform/audio/audio_converter.h"

namespace mirel::audio {

using platform::audio::AudioConverter;

namespace {

// A rate as a decimal number that always shows its fraction: 48000.0, 0.0.
std::string decimalText(double value) {
  char buffer[64];
  // Whole values below 1e15 get one decimal, so 44100 becomes "44100.0"; the rest, infinities and
  // NaN included, take the shortest form that reads back as the same value.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

bool isFloat32(const AudioChunk& chunk) {
  return chunk.sampleType == SampleType::floatingPoint && chunk.bitsPerChannel == 32;
}

// RMS of channel 0 over the frames the data really holds; 0 without float data.
float firstChannelLevel(const AudioChunk& chunk) {
  if (!isFloat32(chunk) || !chunk.data || chunk.channels == 0 || chunk.frames == 0) return 0.0f;
  const auto* samples = static_cast<const float*>(chunk.data);
  const std::size_t available = chunk.byteCount / sizeof(float);
  float sum = 0.0f;
  if (chunk.interleaved) {
    // The frame count is limited by the bytes present: 4000 bytes are 1000 floats, which is 500
    // frames of two channels. Channel 0 then sits at indexes 0, 2, 4 and so on.
    const std::size_t frames = std::min(chunk.frames, available / chunk.channels);
    for (std::size_t f = 0; f < frames; ++f) sum += samples[f * chunk.channels] * samples[f * chunk.channels];
  } else {
    const std::size_t frames = std::min(chunk.frames, available / chunk.channels);
    // In planar data channel 0 is the first run of samples, so it is read without a stride.
    for (std::size_t f = 0; f < frames; ++f) sum += samples[f] * samples[f];
  }
  return std::sqrt(sum / static_cast<float>(chunk.frames));
}

}  // namespace

// The stream's handlers hold this by shared_ptr, so a chunk in progress can finish on valid data
// even if the service is released meanwhile.
struct AudioCaptureService::State {
  base::Logger log{"AudioCaptureService"};

  // Guards the flag, the take and the generation ("com.mirel.audiocapture").
  mutable std::mutex mutex;
  bool capturing = false;
  // Raised by each startStream and never reset; a stream's handlers carry the value it had at
  // their start.
  std::uint64_t generation = 0;
  // Emptied by the next start rather than by stopCapture, so the take can still be fetched after a
  // stop.
  std::vector<float> capturedSamples;

  // Guards the converter and its output ("com.mirel.audioconverter").
  std::mutex converterMutex;
  // Null until the first start has built one; onChunk returns early until then.
  std::unique_ptr<AudioConverter> converter;
  // Scratch space reused from chunk to chunk, which keeps its capacity.
  std::vector<float> output;

  void onChunk(const std::weak_ptr<AudioCaptureService>& owner, std::uint64_t streamGeneration,
               const AudioChunk& chunk);
  void onFailure(const std::weak_ptr<AudioCaptureService>& owner, std::uint64_t streamGeneration,
                 const CaptureBackendError& error);
};

void AudioCaptureService::State::onChunk(const std::weak_ptr<AudioCaptureService>& owner,
                                         std::uint64_t streamGeneration, const AudioChunk& chunk) {
  // Held for the whole chunk, so startCapture cannot replace the converter during a conversion and
  // no other chunk can write to output.
  std::lock_guard convertLock(converterMutex);
  if (!converter) return;
  {
    std::lock_guard lock(mutex);
    // Checked once per chunk: a stop that comes later does not interrupt it, and its samples are
    // still stored and posted.
    if (!capturing || generation != streamGeneration) return;
  }
  // Posted before the format check, so a chunk refused below still yields a level, which is 0 when
  // its data is not 32-bit float.
  detail::deliver(owner, &AudioCaptureProvider::onAudioLevel, firstChannelLevel(chunk));

  output.clear();
  std::string failure;
  // The converter is built for one rate and channel count. A 44100 Hz chunk fed to a 48000 Hz
  // converter would come out at the wrong speed, so a mismatch is refused.
  if (!isFloat32(chunk) || !chunk.interleaved) {
    failure = "the chunk is not interleaved 32-bit float";
  } else if (chunk.channels != static_cast<std::uint32_t>(converter->channels()) ||
             chunk.sampleRate != converter->inputRate()) {
    failure = "the chunk's format (" + decimalText(chunk.sampleRate) + " Hz, " + std::to_string(chunk.channels) +
              " ch) is not the converter's (" + decimalText(converter->inputRate()) + " Hz, " +
              std::to_string(converter->channels()) + " ch)";
  } else {
    // Never read past the chunk's bytes, whatever frame count it claims.
    const std::size_t frames = std::min(chunk.frames, chunk.byteCount / (sizeof(float) * chunk.channels));
    // An exception must not leave the capture callback, so it becomes a failure text here. A chunk
    // without data converts nothing and leaves output empty.
    try {
      if (chunk.data && frames > 0) converter->convert(static_cast<const float*>(chunk.data), frames, output);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // A failure costs this chunk only: capturing stays set and the next chunk is tried. The details
  // go to the log, the owner gets just the kind.
  if (!failure.empty()) {
    log.error("Audio conversion failed: %s", failure);
    detail::deliver(owner, &AudioCaptureProvider::onError, AudioCaptureProviderError::formatConversionFailed());
    return;
  }

  // A chunk may convert to more than one block's worth: split, keep all.
  std::size_t offset = 0;
  // Two and a half blocks' worth of output gives two full blocks and one half block. The body runs
  // once even for empty output, so handlers must accept an empty block.
  do {
    const std::size_t n = std::min(kMaxBlockSamples, output.size() - offset);
    std::vector<float> block(output.begin() + static_cast<std::ptrdiff_t>(offset),
                             output.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    {
      // The samples are stored before the block is posted, so a handler that calls
      // getCapturedSamples finds its own block there, unless a new start has cleared the take.
      std::lock_guard lock(mutex);
      capturedSamples.insert(capturedSamples.end(), block.begin(), block.end());
    }
    detail::deliver(owner, &AudioCaptureProvider::onAudioBuffer, std::move(block));
  } while (offset < output.size());
}

void AudioCaptureService::State::onFailure(const std::weak_ptr<AudioCaptureService>& owner,
                                           std::uint64_t streamGeneration, const CaptureBackendError& error) {
  {
    std::lock_guard lock(mutex);
    // A late failure of an earlier stream must not end the current one. Clearing the flag also
    // silences repeats, so a stream reports at most one such error.
    if (!capturing || generation != streamGeneration) return;
    capturing = false;
  }
  log.error("Audio input stopped: %s", error.what());
  detail::deliver(owner, &AudioCaptureProvider::onError, AudioCaptureProviderError::captureFailed(error.what()));
}

std::shared_ptr<AudioCaptureService> AudioCaptureService::create() { return create(Dependencies{}); }

std::shared_ptr<AudioCaptureService> AudioCaptureService::create(Dependencies dependencies) {
  // Ownership by shared_ptr is required: startStream uses weak_from_this, and deliveries through
  // an empty weak pointer would be dropped.
  return std::make_shared<AudioCaptureService>(Token{}, std::move(dependencies));
}

// A backend or authorization left empty is replaced by the pulse one; the target is taken as
// given.
AudioCaptureService::AudioCaptureService(Token, Dependencies dependencies)
    : state_(std::make_shared<State>()),
      backend_(dependencies.backend ? std::move(dependencies.backend) : makePulseCaptureBackend()),
      authorization_(dependencies.authorization ? std::move(dependencies.authorization)
                                                : MicrophoneAuthorization::pulse()),
      target_(std::move(dependencies.target)) {}

// Ends the stream while the backend and the other members still exist.
AudioCaptureService::~AudioCaptureService() { stream_.reset(); }

bool AudioCaptureService::isCapturing() const {
  std::lock_guard lock(state_->mutex);
  return state_->capturing;
}

void AudioCaptureService::prepare() {
  state_->log.info("Preparing audio engine...");
  // Connecting ahead takes the server round trip off the first start.
  try {
    // The format is discarded and a failure only logged, because startCapture asks again and
    // reports the error itself.
    backend_->format(target_);
  } catch (const CaptureBackendError& e) {
    state_->log.debug("Audio input not reachable while preparing: %s", e.what());
  }
  {
    std::lock_guard lock(state_->mutex);
    // clear() in startCapture keeps this capacity, which spares the capture thread reallocations
    // while the take still fits.
    if (state_->capturedSamples.capacity() < kReservedSamples) state_->capturedSamples.reserve(kReservedSamples);
  }
  state_->log.info("Audio engine preparation complete");
}

void AudioCaptureService::startCapture() {
  auto& log = state_->log;
  // Comes before everything else, so a second start cannot clear the take of a running capture.
  if (isCapturing()) throw AudioCaptureProviderError::captureInProgress();

  // The status is only read here; a permission not yet decided is reported to the caller and not
  // requested.
  switch (authorization_->status()) {
    case MicrophoneAuthorizationStatus::notDetermined:
      log.info("Microphone permission not yet granted");
      throw AudioCaptureProviderError::permissionDenied(
          "Microphone permission not yet granted. Please request permission first.");
    case MicrophoneAuthorizationStatus::denied:
    case MicrophoneAuthorizationStatus::restricted:
      log.error("Microphone access denied or restricted");
      throw AudioCaptureProviderError::notAuthorized();
    case MicrophoneAuthorizationStatus::authorized:
      log.info("Microphone permission granted, starting capture");
      break;
    default:
      log.error("Unknown microphone authorization status");
      throw AudioCaptureProviderError::notAuthorized();
  }

  {
    std::lock_guard lock(state_->mutex);
    // A start refused for lack of permission leaves the previous take intact; one that fails
    // further down has already emptied it.
    state_->capturedSamples.clear();
  }

  StreamFormat format;
  try {
    format = backend_->format(target_);
  } catch (const CaptureBackendError& e) {
    log.error("Could not open the audio input: %s", e.what());
    throw AudioCaptureProviderError::captureFailed(e.what());
  }
  log.info("Input format: sampleRate=%f, channels=%u, format=%lu", format.sampleRate, format.channels, 1u);
  // Written as a negated comparison so that a NaN rate is refused as well.
  if (format.channels == 0 || !(format.sampleRate > 0)) {
    log.error("Invalid input format: sampleRate=%f, channels=%u", format.sampleRate, format.channels);
    throw AudioCaptureProviderError::configurationFailed(
        "Audio input device returned invalid format (channels=" + std::to_string(format.channels) +
        ", sampleRate=" + decimalText(format.sampleRate) + "). Check your audio input device.");
  }

  std::unique_ptr<AudioConverter> converter;
  try {
    converter = std::make_unique<AudioConverter>(format.sampleRate, static_cast<int>(format.channels),
                                                 AudioConverter::Mode::stream);
  } catch (const std::exception&) {
    throw AudioCaptureProviderError::configurationFailed(
        "Audio converter could not be created (input: " + decimalText(format.sampleRate) + "Hz " +
        std::to_string(format.channels) + "ch \u2192 output: " + decimalText(kCaptureSampleRate) + "Hz 1ch)");
  }
  {
    // Waits for a chunk still being converted. The fresh converter carries over no stream state
    // from the previous recording.
    std::lock_guard lock(state_->converterMutex);
    state_->converter = std::move(converter);
    state_->output.reserve(kMaxBlockSamples);
  }
  startStream(format);
}

void AudioCaptureService::startStream(StreamFormat format) {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    // Flag and generation are set before the backend starts, since a chunk may arrive before
    // start() returns and would otherwise be dropped.
    state_->capturing = true;
    generation = ++state_->generation;
  }
  CaptureBackend::Handlers handlers;
  // The capture thread sees the shared state and a weak owner only: the
  // provider itself is never kept alive (or destroyed) there.
  std::weak_ptr<AudioCaptureService> owner = weak_from_this();
  handlers.onChunk = [state = state_, owner, generation](const AudioChunk& chunk) {
    state->onChunk(owner, generation, chunk);
  };
  handlers.onFailure = [state = state_, owner, generation](const CaptureBackendError& error) {
    state->onFailure(owner, generation, error);
  };
  try {
    stream_ = backend_->start(target_, format, std::move(handlers));
  } catch (const CaptureBackendError& e) {
    state_->log.error("Record stream start failed: %s (input format: %fHz, %uch)", e.what(), format.sampleRate,
                      format.channels);
    // Clears the flag set above, so isCapturing() is false after the throw and a later start is
    // not refused as already in progress.
    stopCapture();
    throw AudioCaptureProviderError::captureFailed(e.what());
  }
}

void AudioCaptureService::stopCapture() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->capturing) {
      // A stream that failed by itself is still held: let it go too.
      if (!stream_) return;
    }
    // Cleared before the stream is released, so chunks that arrive during the release are dropped
    // at the check in onChunk.
    state_->capturing = false;
  }
  // Outside every lock: the capture thread may be waiting for one.
  stream_.reset();
}

std::vector<float> AudioCaptureService::getCapturedSamples() const {
  // Returns a copy made under the lock, so it can be called while chunks are still being added.
  std::lock_guard lock(state_->mutex);
  return state_->capturedSamples;
}

}  // namespace mirel::audio
