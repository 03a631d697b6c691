/*
 * Records the screen into a movie with two threads: one grabs a picture per tick and queues it
 * when it changed or a still one is due again, the other takes pictures and sound from that queue
 * and feeds the movie writer. startRecording() builds the parts, starts both threads and returns
 * after the first tick or five seconds. A stop has a fixed order: clear the recording flag, join
 * the grab thread, end the sound, queue an end item, join the writer thread, then finish the file.
 * A grab that fails for good finishes the file from the grab thread itself.
 */
#include "screen/screen_recording_service.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/capture_backend.h"
#include "common/settings_keys.h"
#include "platform/desktop/session_type.h"
#include "screen/screen_recording_error.h"

namespace mirel::screen {

namespace {

using Clock = std::chrono::steady_clock;
using platform::media::MovieWriter;
using platform::media::MovieWriterError;
using platform::screen::ScreenCaptureError;
using Code = ScreenRecordingError::Code;

// Pictures in flight between the grab and the encoder; one more is the last
// picture kept for the idle check.
constexpr std::size_t kFramesInFlight = 6;
// How often a still screen's picture is appended again.
constexpr auto kStillRepeat = std::chrono::seconds(1);

// Cuts off the fraction: a tick of 33,333,333 ns gives 33,333.
std::int64_t micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

// State of one recording, shared by the caller, the grab thread, the writer thread and the sound
// callbacks. mutex guards the flags, the queue and the statistics.
struct ScreenRecordingService::Capture {
  struct Item {
    // end is the default, so an empty Item is the mark that tells the writer thread to return.
    enum class Kind { video, audio, end } kind = Kind::end;
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    std::vector<float> samples;
    Clock::time_point at;
  };

  explicit Capture(const base::Logger& log) : logger(log) {}

  base::Logger logger;
  std::filesystem::path url;
  std::unique_ptr<platform::screen::FrameGrabber> grabber;
  std::unique_ptr<MovieWriter> writer;
  std::unique_ptr<audio::CaptureBackend> audioBackend;
  std::mutex audioMutex;
  std::unique_ptr<audio::CaptureStream> audioStream;
  Clock::duration interval{};
  int stride = 0;

  std::mutex mutex;
  std::condition_variable wake;     // the grab thread's stop
  std::condition_variable queued;   // the writer thread's work
  // Whoever turns this from true to false under the mutex finishes the file, and the others leave
  // it alone.
  bool recording = false;
  bool stopGrabbing = false;
  bool firstTickDone = false;  // the first picture was asked for (and queued when it came)
  std::deque<Item> queue;
  Statistics stats;

  // The writer thread's own (read by others only after joining it).
  std::optional<Clock::time_point> origin;
  std::exception_ptr writeError;

  // From here to failedGrabs the fields belong to the grab thread and are used without the lock.
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pool;
  std::shared_ptr<std::vector<std::uint8_t>> previous;
  Clock::time_point lastQueued;
  std::int64_t failedGrabs = 0;
  std::thread grabThread;
  std::thread writerThread;

  void push(Item item) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    queued.notify_one();
  }

  // A buffer nobody but the pool holds, or null when all are in flight.
  std::shared_ptr<std::vector<std::uint8_t>> freeBuffer(std::size_t bytes) {
    // Only the grab thread hands out further holders, so a count of one cannot rise meanwhile. The
    // picture in previous has at least two holders and is not picked.
    for (auto& b : pool)
      if (b.use_count() == 1) return b;
    // Seven buffers at the most: six in flight and the one kept in previous.
    if (pool.size() >= kFramesInFlight + 1) return nullptr;
    pool.push_back(std::make_shared<std::vector<std::uint8_t>>(bytes));
    return pool.back();
  }

  void grabLoop() {
    auto next = Clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // One wait serves as tick timer and stop signal: it times out at next for a tick and
        // returns true when stopping.
        if (wake.wait_until(lock, next, [&] { return stopGrabbing; })) return;
        ++stats.ticks;
      }
      const Clock::time_point at = Clock::now();
      const platform::screen::Frame* frame = nullptr;
      try {
        frame = &grabber->grab();
      } catch (const ScreenCaptureError& e) {
        if (e.kind() != ScreenCaptureError::Kind::failed) {
          endedByItself(e.what());
          return;
        }
        // A refused picture (the screen changing size, say) costs one tick.
        if (failedGrabs++ == 0) logger.error("Failed to capture a screen frame: %s", e.what());
      } catch (const std::exception& e) {
        endedByItself(e.what());
        return;
      }
      if (frame) hand(*frame, at);
      // Set after a refused picture too, so the start does not wait on. Read without the lock
      // because only this thread writes it.
      if (!firstTickDone) {
        {
          std::lock_guard lock(mutex);
          firstTickDone = true;
        }
        wake.notify_all();
      }
      next += interval;
      const auto now = Clock::now();
      if (next <= now) {
        // Skips the ticks already past and keeps to the grid: with ticks 100 ms apart, next at 100
        // and now at 250 give missed = 2 and next = 300.
        const auto missed = (now - next) / interval + 1;
        next += missed * interval;
        std::lock_guard lock(mutex);
        stats.droppedTicks += missed;
      }
    }
  }

  // Queues a picture unless it repeats the previous one (the screen was idle).
  void hand(const platform::screen::Frame& frame, Clock::time_point at) {
    // The encoder takes packed BGRX rows; the one copy below makes them.
    const std::size_t packed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(frame.height);
    // The sizes must match before memcmp reads that many bytes from both; a frame that is not
    // packed counts as new without a comparison.
    if (previous && frame.packedBgrx() && previous->size() == packed &&
        std::memcmp(previous->data(), frame.pixels, packed) == 0) {
      // A still screen is repeated now and then all the same: without new
      // pictures the movie's fragments never close, and a killed recording
      // of slides left up would keep nothing.
      if (at - lastQueued < kStillRepeat) {
        std::lock_guard lock(mutex);
        ++stats.idleFrames;
        return;
      }
      lastQueued = at;
      {
        std::lock_guard lock(mutex);
        ++stats.queuedFrames;
      }
      // Queues the same buffer under a new time; no pixels are copied.
      push({Item::Kind::video, previous, {}, at});
      return;
    }
    auto buffer = freeBuffer(packed);
    // previous is left as it was, so the next tick compares with the picture queued last, not with
    // the dropped one.
    if (!buffer) {
      logger.error("Video AVAssetWriterInput isn't ready, dropping frame");
      std::lock_guard lock(mutex);
      ++stats.droppedFrames;
      return;
    }
    platform::screen::copyAsPackedBgrx(frame, buffer->data());
    previous = buffer;
    lastQueued = at;
    {
      std::lock_guard lock(mutex);
      ++stats.queuedFrames;
    }
    push({Item::Kind::video, std::move(buffer), {}, at});
  }

  void writeLoop() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex);
        queued.wait(lock, [&] { return !queue.empty(); });
        item = std::move(queue.front());
        queue.pop_front();
      }
      if (item.kind == Item::Kind::end) return;
      // After a failure the loop goes on emptying the queue, which frees the buffers and lets it
      // reach the end item, so that the join in drainWriter() returns.
      if (writeError) continue;
      try {
        if (item.kind == Item::Kind::video) {
          // The first picture is time zero for both tracks: a picture 40 ms after it is appended
          // at 40,000.
          if (!origin) origin = item.at;
          writer->appendVideo(item.pixels->data(), stride, micros(item.at - *origin));
        } else if (origin && item.at >= *origin) {
          // Sound before the first picture is not in the movie.
          writer->appendAudio(item.samples.data(), item.samples.size() / 2, micros(item.at - *origin));
        }
      } catch (const std::exception& e) {
        logger.error("Asset writer failed: %s", e.what());
        writeError = std::current_exception();
      }
    }
  }

  void startAudio() {
    if (!audioBackend) {
      logger.warning("No system audio for the screen recording; its sound track stays silent");
      return;
    }
    audio::CaptureBackend::Handlers handlers;
    handlers.onChunk = [this](const audio::AudioChunk& chunk) {
      // A block in another format is dropped, not converted.
      if (chunk.channels != MovieWriter::kAudioChannels || chunk.sampleType != audio::SampleType::floatingPoint ||
          chunk.bitsPerChannel != 32 || chunk.sampleRate != MovieWriter::kAudioRate)
        return;
      // Two values make one frame; the smaller count keeps the copy within the byte count the
      // block states.
      const std::size_t values = std::min(chunk.frames * 2, chunk.byteCount / sizeof(float));
      const auto* data = static_cast<const float*>(chunk.data);
      // Stamped where the block began: it arrives once it is full.
      const auto length = std::chrono::microseconds(static_cast<std::int64_t>(values / 2) * 1000000 /
                                                    MovieWriter::kAudioRate);
      Item item{Item::Kind::audio, nullptr, std::vector<float>(data, data + values), Clock::now() - length};
      push(std::move(item));
    };
    handlers.onFailure = [this](const audio::CaptureBackendError& e) {
      logger.warning("System audio for the screen recording stopped: %s", e.what());
    };
    // A failure here costs only the sound; the recording goes on.
    try {
      auto stream = audioBackend->start(audio::CaptureTarget::defaultSinkMonitor(),
                                        {static_cast<double>(MovieWriter::kAudioRate), MovieWriter::kAudioChannels},
                                        std::move(handlers));
      std::lock_guard lock(audioMutex);
      audioStream = std::move(stream);
    } catch (const std::exception& e) {
      logger.warning("No system audio for the screen recording (%s); its sound track stays silent", e.what());
    }
  }

  void stopAudio() {
    std::unique_ptr<audio::CaptureStream> stream;
    {
      std::lock_guard lock(audioMutex);
      // Moved out so that the stream is destroyed without holding audioMutex; a second call finds
      // null and does nothing.
      stream = std::move(audioStream);
    }
    stream.reset();
  }

  // Sound off, queue drained, writer thread gone.
  void drainWriter() {
    // The sound ends before the end item is queued, since the writer thread returns at that item
    // and would leave later ones unwritten. For the same reason the grab thread must be joined
    // first, or be the caller.
    stopAudio();
    if (writerThread.joinable()) {
      push({});
      writerThread.join();
    }
  }

  // The last picture counts whole: the movie ends one tick after it.
  void finishAtLastFrame() {
    if (!writer) return;
    // Without a picture there is no last time to end at, so the writer is dropped without
    // finish().
    if (!writer->hasVideo()) {
      writer.reset();
      return;
    }
    try {
      // At 30 pictures a second, a last picture at 2,000,000 ends the movie at 2,033,333.
      writer->finish(writer->lastVideoMicros() + micros(interval));
      logger.info("Unfinished screen recording kept at %s", url);
    } catch (const std::exception& e) {
      logger.error("Asset writer failed: %s", e.what());
    }
    writer.reset();
  }

  // The display went away (or the grab failed): the movie so far is
  // finished and kept; the next stop reports notRecording.
  void endedByItself(const std::string& what) {
    {
      std::lock_guard lock(mutex);
      firstTickDone = true;
      if (!recording) return;  // a stop is under way and finishes the file
      recording = false;
    }
    wake.notify_all();
    logger.error("Stream stopped with error: %s", what);
    // This runs on the grab thread, which can join the writer thread but not itself; that is left
    // to joinGrab() from a stop or the destructor.
    drainWriter();
    finishAtLastFrame();
  }

  void joinGrab() {
    {
      std::lock_guard lock(mutex);
      stopGrabbing = true;
    }
    wake.notify_all();
    if (grabThread.joinable() && grabThread.get_id() != std::this_thread::get_id()) grabThread.join();
  }
};

ScreenRecordingService::ScreenRecordingService(Deps deps) : deps_(std::move(deps)) {}

ScreenRecordingService::~ScreenRecordingService() {
  if (!capture_) return;
  // Dropped while recording: the file is kept as far as it got.
  bool wasRecording = false;
  {
    std::lock_guard lock(capture_->mutex);
    wasRecording = capture_->recording;
    capture_->recording = false;
  }
  // Joined even when the recording ended by itself: destroying a std::thread that is still
  // joinable terminates the program.
  capture_->joinGrab();
  capture_->drainWriter();
  if (wasRecording) capture_->finishAtLastFrame();
}

void ScreenRecordingService::configure(std::int64_t frameRate, VideoQuality quality) {
  if (isRecording()) {
    logger_.error("Cannot change settings while recording");
    return;
  }
  // startRecording() divides by the rate, so it must not be zero.
  frameRate_ = frameRate < 1 ? 30 : frameRate;
  quality_ = quality;
}

bool ScreenRecordingService::isRecording() const {
  if (!capture_) return false;
  std::lock_guard lock(capture_->mutex);
  return capture_->recording;
}

ScreenRecordingService::Statistics ScreenRecordingService::statistics() const {
  if (!capture_) return {};
  std::lock_guard lock(capture_->mutex);
  return capture_->stats;
}

void ScreenRecordingService::startRecording(const std::filesystem::path& url) {
  // A stop does not clear capture_, so one service makes one movie and a second start throws;
  // ScreenMovieRecorder asks for a service at each start.
  if (capture_) throw ScreenRecordingError(Code::alreadyRecording);
  if (url.empty()) throw ScreenRecordingError(Code::noOutputURL);
  logger_.info("Starting screen recording to %s", url);
  // Kept local until both threads run, so a throw while the grabber or writer is made leaves
  // capture_ null.
  auto capture = std::make_shared<Capture>(logger_);
  capture->url = url;
  try {
    capture->grabber = deps_.makeGrabber();
  } catch (const ScreenCaptureError& e) {
    if (e.kind() == ScreenCaptureError::Kind::noDisplayAvailable) throw ScreenRecordingError(Code::noDisplayAvailable);
    logger_.error("Failed to get shareable content: %s", e.what());
    throw;
  }
  logger_.info("Found %ld display(s) available for recording", 1);
  // X11 has no points: the scale is always 1.
  const auto size = capture->grabber->size();
  const int scale = 1;
  const auto encoded = platform::screen::encodedSize(size.width, size.height, scale);
  platform::media::MovieSettings settings{size.width, size.height, encoded.width, encoded.height,
                                          static_cast<int>(frameRate_), quality_};
  try {
    capture->writer = deps_.makeWriter(url, settings);
  } catch (const MovieWriterError& e) {
    switch (e.step()) {
      case MovieWriterError::Step::videoEncoderMissing:
        throw ScreenRecordingError(Code::cannotCreateAssistant);
      case MovieWriterError::Step::videoEncoder:
        throw ScreenRecordingError(Code::cannotAddInput);
      case MovieWriterError::Step::audioEncoder:
        throw ScreenRecordingError(Code::cannotAddAudioInput);
      case MovieWriterError::Step::header:
        logger_.error("Failed to start writing: %s", e.what());
        throw ScreenRecordingError(Code::cannotStartWriting);
      // Has no code of its own: the writer's error is passed on as it is.
      case MovieWriterError::Step::write:
        break;
    }
    throw;
  }
  logger_.info("Asset writer configured for %ldx%ld with audio, status: %ld", encoded.width, encoded.height, 1);
  logger_.info("Recording resolution: %ldx%ld (scale: %ldx) with audio", size.width * scale, size.height * scale,
               scale);
  // 30 pictures a second give 33,333,333 ns.
  capture->interval = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / frameRate_));
  // Four bytes per pixel, from the width at the start: 1920 gives 7680.
  capture->stride = size.width * 4;
  if (deps_.makeAudioBackend) {
    try {
      capture->audioBackend = deps_.makeAudioBackend();
    } catch (const std::exception& e) {
      logger_.warning("No system audio for the screen recording (%s)", e.what());
    }
  }
  // Set before the threads start: a grab that fails at once checks it, and would leave the file
  // unfinished if it were still false.
  capture->recording = true;
  // The threads hold a plain pointer, so the Capture must not go before they are joined.
  capture->writerThread = std::thread([c = capture.get()] { c->writeLoop(); });
  capture->startAudio();
  capture->grabThread = std::thread([c = capture.get()] { c->grabLoop(); });
  // Running means the first picture is in: a stop right after the start
  // still gets a movie.
  {
    std::unique_lock lock(capture->mutex);
    // A timeout is not an error here: the recording goes on, and a stop that still finds no
    // picture throws encodingFailed.
    capture->wake.wait_for(lock, std::chrono::seconds(5), [&] { return capture->firstTickDone; });
  }
  capture_ = std::move(capture);
  logger_.info("Screen recording started successfully");
}

std::filesystem::path ScreenRecordingService::stopRecording() {
  // Taken first, so the time spent joining threads and emptying the queue does not lengthen the
  // movie.
  const auto stoppedAt = Clock::now();
  if (!capture_) throw ScreenRecordingError(Code::notRecording);
  Capture& c = *capture_;
  bool wasRecording = false;
  {
    std::lock_guard lock(c.mutex);
    wasRecording = c.recording;
    c.recording = false;
  }
  // Comes before the throw below, so a recording that ended by itself is done with its file by the
  // time the caller hears notRecording.
  c.joinGrab();
  if (!wasRecording) throw ScreenRecordingError(Code::notRecording);
  logger_.info("Stopping screen recording");
  c.drainWriter();
  // origin belongs to the writer thread and may be read here because drainWriter() has joined it.
  if (!c.writer || !c.origin) {
    logger_.error("No video frames were captured - session was never started");
    c.writer.reset();
    throw ScreenRecordingError(Code::encodingFailed);
  }
  if (c.writeError) {
    // The part written before the error is closed if it can be, and the first error is what the
    // caller gets.
    c.finishAtLastFrame();
    std::rethrow_exception(c.writeError);
  }
  logger_.info("Finalizing video with writer status: %ld", 1);
  try {
    // The last picture stays up until the stop: with pictures at 0 and 1.9 s and a stop at 2.4 s,
    // the end is set at 2.4 s, not one tick past 1.9.
    c.writer->finish(micros(stoppedAt - *c.origin));
  } catch (const std::exception& e) {
    logger_.error("Asset writer failed: %s", e.what());
    c.writer.reset();
    throw;
  }
  c.writer.reset();
  logger_.info("Writer finish completed with status: %ld", 2);
  logger_.info("Screen recording stopped successfully, file saved to %s", c.url);
  return c.url;
}

ScreenRecordingService::Deps ScreenRecordingService::defaultDeps(base::SettingsStore* settings) {
  Deps deps;
  if (platform::desktop::waylandSession()) {
    // Copied into the grabber's closure with the settings pointer inside, so the store must
    // outlive these Deps; without settings, load and keep are not assigned.
    platform::screen::RestoreTokenStore tokens;
    if (settings) {
      tokens.load = [settings] { return settings->string(common::keys::screenCastRestoreToken).value_or(""); };
      tokens.keep = [settings](const std::string& token) {
        settings->setString(common::keys::screenCastRestoreToken, token);
      };
    }
    deps.makeGrabber = [tokens] { return platform::screen::makeScreenCastFrameGrabber(tokens); };
  } else {
    deps.makeGrabber = [] { return platform::screen::makeX11FrameGrabber(); };
  }
  deps.makeWriter = [](const std::filesystem::path& url, platform::media::MovieSettings settings) {
    return std::make_unique<MovieWriter>(url, settings);
  };
  deps.makeAudioBackend = [] { return audio::makePulseCaptureBackend(); };
  return deps;
}

}  // namespace mirel::screen
