/*
 * Encodes pictures and sound into a fragmented QuickTime file under a temporary name, and recovers
 * such files when their writer died. Pictures go through the scaler and the H.264 encoder, and
 * each packet is held back until its duration is known. Sound goes through a FIFO that cuts it
 * into encoder-sized frames, with silence filling the gaps. Both paths share State, whose counters
 * audioWritten and lastVideoPts place new input in movie time. finish() drains both encoders,
 * writes the trailer and renames the file, after which appends throw. finishInterruptedMovie works
 * on the file's boxes alone, without FFmpeg.
 */
#include "platform/media/movie_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/media/libav_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace mirel::platform::media {

using detail::libavErrorText;
using Step = MovieWriterError::Step;

namespace {

constexpr AVRational kMicros{1, 1000000};
constexpr AVRational kVideoTimeBase{1, 90000};

}  // namespace

std::int64_t averageBitRate(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::low:
      return 2'000'000;
    case VideoQuality::high:
      return 10'000'000;
    case VideoQuality::medium:
      break;
  }
  return 5'000'000;
}

// Owns the FFmpeg objects of one movie. The constructor fills it step by step and may throw on the
// way; state_ is already a complete member by then, so ~State still runs and must cope with
// pointers that are null.
struct MovieWriter::State {
  std::filesystem::path destination;
  std::filesystem::path temporary;
  MovieSettings settings;
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  SwsContext* scaler = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* sound = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVPacket* packet = nullptr;
  AVPacket* heldVideo = nullptr;  // the newest video packet, written once its duration is known
  bool holdingVideo = false;
  // -1 lets a first frame at tick 0 pass the later-than-last test in appendVideo.
  std::int64_t lastVideoPts = -1;  // in kVideoTimeBase
  std::int64_t frames = 0;
  // Also the position, in samples, where the next sound goes; appendAudio compares its stamp with
  // it.
  std::int64_t audioWritten = 0;   // samples given to the FIFO, silence included
  std::int64_t audioPts = 0;       // samples encoded
  std::vector<float> silence;
  bool finished = false;
  int lockFd = -1;  // holds a lock on the temporary file while it is written

  ~State() {
    if (lockFd >= 0) ::close(lockFd);
    sws_freeContext(scaler);
    av_frame_free(&picture);
    av_frame_free(&sound);
    if (fifo) av_audio_fifo_free(fifo);
    av_packet_free(&packet);
    av_packet_free(&heldVideo);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (format) {
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    if (!finished && !temporary.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
  }

  static void check(int rc, Step step, const std::string& what) {
    if (rc < 0) throw MovieWriterError(step, what + ": " + libavErrorText(rc));
  }

  // Ends the held packet at nextPts and writes it. Frames at 0 and 33,333 µs have ticks 0 and
  // 3000, so the first lasts 3000 ticks. The floor of 1 keeps a duration from being zero or
  // negative.
  void writeHeldVideo(std::int64_t nextPts) {
    if (!holdingVideo) return;
    heldVideo->duration = std::max<std::int64_t>(1, nextPts - heldVideo->pts);
    // The muxer may have replaced the stream's time base while writing the header, so the ticks
    // are converted only here.
    av_packet_rescale_ts(heldVideo, kVideoTimeBase, videoStream->time_base);
    heldVideo->stream_index = videoStream->index;
    holdingVideo = false;
    check(av_write_frame(format, heldVideo), Step::write, "Could not write video");
    // av_write_frame leaves the packet's reference with the caller; it has to be dropped before
    // drainVideo moves the next packet in.
    av_packet_unref(heldVideo);
  }

  // Without B-frames packets leave the encoder in presentation order, so a
  // packet's duration is the distance to the next one; the last one lasts
  // until the end given to finish().
  void drainVideo() {
    for (;;) {
      const int rc = avcodec_receive_packet(video, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, Step::write, "Could not encode video");
      av_packet_rescale_ts(packet, video->time_base, kVideoTimeBase);
      writeHeldVideo(packet->pts);
      av_packet_move_ref(heldVideo, packet);
      holdingVideo = true;
    }
  }

  void drainAudio() {
    for (;;) {
      const int rc = avcodec_receive_packet(audio, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, Step::write, "Could not encode audio");
      av_packet_rescale_ts(packet, audio->time_base, audioStream->time_base);
      packet->stream_index = audioStream->index;
      const int written = av_write_frame(format, packet);
      av_packet_unref(packet);
      check(written, Step::write, "Could not write audio");
    }
  }

  // Encodes whole frames from the FIFO; with `all` the short rest too.
  void encodeAudio(bool all) {
    const int frameSize = audio->frame_size > 0 ? audio->frame_size : 1024;
    while (av_audio_fifo_size(fifo) >= frameSize || (all && av_audio_fifo_size(fifo) > 0)) {
      // Equals frameSize except for the last frame under `all`: with frames of 1024, 1500 buffered
      // samples give 1024 and then 476.
      const int n = std::min(frameSize, av_audio_fifo_size(fifo));
      // The encoder may still hold a reference to the last buffer; this gives the frame a fresh
      // one if so, instead of overwriting samples in use.
      check(av_frame_make_writable(sound), Step::write, "Could not prepare audio");
      sound->nb_samples = n;
      if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(sound->data), n) < n)
        throw MovieWriterError(Step::write, "Could not read buffered audio");
      sound->pts = audioPts;
      audioPts += n;
      check(avcodec_send_frame(audio, sound), Step::write, "Could not encode audio");
      drainAudio();
    }
  }

  // Interleaved stereo into the planar FIFO.
  void pushAudio(const float* interleaved, std::size_t count) {
    constexpr std::size_t kBlock = 4096;
    float left[kBlock];
    float right[kBlock];
    while (count > 0) {
      const std::size_t n = std::min(count, kBlock);
      for (std::size_t i = 0; i < n; ++i) {
        left[i] = interleaved[2 * i];
        right[i] = interleaved[2 * i + 1];
      }
      void* planes[2] = {left, right};
      if (av_audio_fifo_write(fifo, planes, static_cast<int>(n)) < static_cast<int>(n))
        throw MovieWriterError(Step::write, "Could not buffer audio");
      audioWritten += static_cast<std::int64_t>(n);
      interleaved += 2 * n;
      count -= n;
      encodeAudio(false);
    }
  }

  // Goes through pushAudio so that audioWritten and the encoder see silence as ordinary sound. Ten
  // seconds are 480,000 samples: 117 full blocks and one of 768.
  void pushSilence(std::int64_t count) {
    if (silence.empty()) silence.assign(2 * 4096, 0.0f);
    while (count > 0) {
      const std::int64_t n = std::min<std::int64_t>(count, 4096);
      pushAudio(silence.data(), static_cast<std::size_t>(n));
      count -= n;
    }
  }
};

// Encoders and container are looked up before anything touches the disk. The header can only be
// written at the end, once both streams carry the parameters of opened encoders.
MovieWriter::MovieWriter(std::filesystem::path destination, MovieSettings settings)
    : state_(std::make_unique<State>()) {
  detail::routeLibavLogs();
  State& s = *state_;
  s.destination = std::move(destination);
  s.settings = settings;
  const std::string name = s.destination.filename().string();
  if (settings.encodedWidth <= 0 || settings.encodedHeight <= 0 || settings.sourceWidth <= 0 ||
      settings.sourceHeight <= 0)
    throw MovieWriterError(Step::videoEncoder, "No picture size for " + name);
  const int fps = std::max(1, settings.frameRate);

  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (!h264) throw MovieWriterError(Step::videoEncoderMissing, "The libx264 encoder is not available");
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (!aac) throw MovieWriterError(Step::audioEncoder, "The AAC encoder is not available");
  // QuickTime, chosen by name: the ".mp4" extension would pick MPEG-4.
  const AVOutputFormat* container = av_guess_format("mov", nullptr, nullptr);
  if (!container) throw MovieWriterError(Step::header, "The QuickTime muxer is not available");

  std::filesystem::path folder = s.destination.parent_path();
  // A bare file name has no parent. The temporary file has to share the destination's folder
  // because rename() can't cross file systems.
  if (folder.empty()) folder = ".";
  try {
    s.temporary = detail::createTemporaryFile(folder, name);
    // A launch-time recovery leaves a file alone while its writer lives.
    s.lockFd = ::open(s.temporary.c_str(), O_RDONLY | O_CLOEXEC);
    // The kernel drops this lock when the process dies, which is how finishInterruptedMovie tells
    // an orphan from a file in use.
    if (s.lockFd >= 0) ::flock(s.lockFd, LOCK_EX | LOCK_NB);
  } catch (const MediaError& e) {
    throw MovieWriterError(Step::header, e.what());
  }
  State::check(avformat_alloc_output_context2(&s.format, container, nullptr, s.temporary.c_str()), Step::header,
               "Could not create the container");
  s.packet = av_packet_alloc();
  s.heldVideo = av_packet_alloc();
  s.picture = av_frame_alloc();
  s.sound = av_frame_alloc();
  if (!s.packet || !s.heldVideo || !s.picture || !s.sound) throw MovieWriterError(Step::write, "Out of memory");

  // Video: real-time friendly settings (no B-frames, no look-ahead), the
  // chosen average bit rate, a key frame every two seconds.
  s.video = avcodec_alloc_context3(h264);
  if (!s.video) throw MovieWriterError(Step::videoEncoder, "Out of memory");
  s.video->width = settings.encodedWidth;
  s.video->height = settings.encodedHeight;
  s.video->pix_fmt = AV_PIX_FMT_YUV420P;
  s.video->time_base = kVideoTimeBase;
  s.video->framerate = AVRational{fps, 1};
  // Counted in frames: 30 fps gives 60, so frames arriving more slowly spread key frames further
  // apart in time.
  s.video->gop_size = 2 * fps;
  s.video->max_b_frames = 0;
  s.video->bit_rate = averageBitRate(settings.quality);
  s.video->color_primaries = AVCOL_PRI_BT709;
  s.video->color_trc = AVCOL_TRC_BT709;
  s.video->colorspace = AVCOL_SPC_BT709;
  s.video->color_range = AVCOL_RANGE_MPEG;
  // QuickTime keeps the codec parameters in the header, not in the packets, so the encoder has to
  // deliver them as extradata on opening.
  s.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* videoOptions = nullptr;
  av_dict_set(&videoOptions, "preset", "ultrafast", 0);
  av_dict_set(&videoOptions, "tune", "zerolatency", 0);
  const int videoOpened = avcodec_open2(s.video, h264, &videoOptions);
  av_dict_free(&videoOptions);
  State::check(videoOpened, Step::videoEncoder, "Could not open the H.264 encoder");

  s.audio = avcodec_alloc_context3(aac);
  if (!s.audio) throw MovieWriterError(Step::audioEncoder, "Out of memory");
  s.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.audio->sample_rate = kAudioRate;
  av_channel_layout_default(&s.audio->ch_layout, kAudioChannels);
  s.audio->bit_rate = kAudioBitRate;
  s.audio->time_base = AVRational{1, kAudioRate};
  s.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  State::check(avcodec_open2(s.audio, aac, nullptr), Step::audioEncoder, "Could not open the AAC encoder");

  s.videoStream = avformat_new_stream(s.format, nullptr);
  s.audioStream = avformat_new_stream(s.format, nullptr);
  if (!s.videoStream || !s.audioStream) throw MovieWriterError(Step::header, "Out of memory");
  s.videoStream->time_base = kVideoTimeBase;
  s.audioStream->time_base = s.audio->time_base;
  State::check(avcodec_parameters_from_context(s.videoStream->codecpar, s.video), Step::header,
               "Could not configure the video track");
  State::check(avcodec_parameters_from_context(s.audioStream->codecpar, s.audio), Step::header,
               "Could not configure the audio track");

  s.picture->format = AV_PIX_FMT_YUV420P;
  s.picture->width = settings.encodedWidth;
  s.picture->height = settings.encodedHeight;
  State::check(av_frame_get_buffer(s.picture, 0), Step::videoEncoder, "Could not allocate the picture");
  s.sound->format = AV_SAMPLE_FMT_FLTP;
  s.sound->sample_rate = kAudioRate;
  State::check(av_channel_layout_copy(&s.sound->ch_layout, &s.audio->ch_layout), Step::audioEncoder,
               "Could not configure the audio frame");
  s.sound->nb_samples = s.audio->frame_size > 0 ? s.audio->frame_size : 1024;
  State::check(av_frame_get_buffer(s.sound, 0), Step::audioEncoder, "Could not allocate the audio frame");
  s.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kAudioChannels, 4 * 1024);
  if (!s.fifo) throw MovieWriterError(Step::audioEncoder, "Out of memory");

  // Without scaling the cheapest filter serves (half the conversion time).
  const bool sameSize = settings.sourceWidth == settings.encodedWidth && settings.sourceHeight == settings.encodedHeight;
  s.scaler = sws_getContext(settings.sourceWidth, settings.sourceHeight, AV_PIX_FMT_BGR0, settings.encodedWidth,
                            settings.encodedHeight, AV_PIX_FMT_YUV420P, sameSize ? SWS_POINT : SWS_BILINEAR, nullptr,
                            nullptr, nullptr);
  if (!s.scaler) throw MovieWriterError(Step::videoEncoder, "Could not set up the picture conversion");
  // Full-range RGB in, BT.709 limited-range YCbCr out, as the tags say.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Source range 1 is full, destination 0 limited; 1 << 16 is 1.0 in fixed point, leaving contrast
  // and saturation as they are.
  sws_setColorspaceDetails(s.scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);

  State::check(avio_open(&s.format->pb, s.temporary.c_str(), AVIO_FLAG_WRITE), Step::header, "Could not open " + name);
  AVDictionary* muxOptions = nullptr;
  // Fragments of at most a second: a killed writer loses at most that much.
  // Each packet's bytes go to the file at once: a still screen's fragments
  // are small, and would otherwise wait in the I/O buffer for minutes.
  s.format->flush_packets = 1;
  // empty_moov puts a movie header without samples first, so each fragment describes its own;
  // frag_keyframe starts a fragment at a video key frame, and frag_duration, in microseconds, cuts
  // long stretches between them.
  av_dict_set(&muxOptions, "movflags", "+empty_moov+frag_keyframe", 0);
  av_dict_set_int(&muxOptions, "frag_duration", 1000000, 0);
  const int header = avformat_write_header(s.format, &muxOptions);
  av_dict_free(&muxOptions);
  State::check(header, Step::header, "Could not write " + name);
}

MovieWriter::~MovieWriter() = default;

bool MovieWriter::hasVideo() const { return state_->frames > 0; }
std::int64_t MovieWriter::videoFrameCount() const { return state_->frames; }
// The value has passed through 90 kHz ticks, so it can differ slightly from the input: 10 µs
// becomes tick 1 and comes back as 11.
std::int64_t MovieWriter::lastVideoMicros() const {
  return state_->lastVideoPts < 0 ? 0 : av_rescale_q(state_->lastVideoPts, kVideoTimeBase, kMicros);
}
const std::filesystem::path& MovieWriter::temporaryPath() const { return state_->temporary; }

void MovieWriter::appendVideo(const std::uint8_t* bgrx, int stride, std::int64_t micros) {
  State& s = *state_;
  if (s.finished) throw MovieWriterError(Step::write, "write after finish");
  const std::int64_t pts = av_rescale_q(std::max<std::int64_t>(0, micros), kMicros, kVideoTimeBase);
  // A tick is about 11 µs; a frame that rounds to the last tick is dropped too, as the encoder
  // needs rising time stamps.
  if (pts <= s.lastVideoPts) return;
  State::check(av_frame_make_writable(s.picture), Step::write, "Could not prepare the picture");
  const std::uint8_t* source[4] = {bgrx, nullptr, nullptr, nullptr};
  const int strides[4] = {stride, 0, 0, 0};
  sws_scale(s.scaler, source, strides, 0, s.settings.sourceHeight, s.picture->data, s.picture->linesize);
  s.picture->pts = pts;
  State::check(avcodec_send_frame(s.video, s.picture), Step::write, "Could not encode video");
  s.lastVideoPts = pts;
  ++s.frames;
  s.drainVideo();
}

void MovieWriter::appendAudio(const float* interleaved, std::size_t frames, std::int64_t micros) {
  State& s = *state_;
  if (s.finished) throw MovieWriterError(Step::write, "write after finish");
  if (frames == 0) return;
  const std::int64_t at = av_rescale(std::max<std::int64_t>(0, micros), kAudioRate, 1000000);
  // Positive when sound is missing, negative when it overlaps. A stamp of 1,000,000 µs is sample
  // 48,000: with 40,000 written the gap is 8,000 and gets silence; with 52,800 written it is
  // -4,800 and that many frames are cut off the front.
  const std::int64_t gap = at - s.audioWritten;
  // Up to 50 ms either way is the stamps' jitter: the sound stays contiguous.
  constexpr std::int64_t kSlack = kAudioRate / 20;
  // kSlack is 2,400 samples. A smaller gap isn't padded, but audioWritten keeps the offset, so
  // drift in one direction adds up until it crosses the limit.
  if (gap > kSlack) s.pushSilence(gap);
  if (gap < -kSlack) {
    const std::int64_t overlap = std::min<std::int64_t>(-gap, static_cast<std::int64_t>(frames));
    interleaved += 2 * overlap;
    frames -= static_cast<std::size_t>(overlap);
  }
  s.pushAudio(interleaved, frames);
}

// Order matters: silence first, then the FIFO's short rest, then a null frame to each encoder to
// flush it, and the trailer after the last packet. `finished` is set only when the rename has
// worked; a call after that returns at once.
void MovieWriter::finish(std::int64_t endMicros) {
  State& s = *state_;
  if (s.finished) return;
  const std::string name = s.destination.filename().string();
  const std::int64_t end = av_rescale_q(std::max<std::int64_t>(0, endMicros), kMicros, kVideoTimeBase);
  const std::int64_t audioEnd = av_rescale(std::max<std::int64_t>(0, endMicros), kAudioRate, 1000000);
  if (audioEnd > s.audioWritten) s.pushSilence(audioEnd - s.audioWritten);
  s.encodeAudio(true);
  State::check(avcodec_send_frame(s.audio, nullptr), Step::write, "Could not finish audio");
  s.drainAudio();
  State::check(avcodec_send_frame(s.video, nullptr), Step::write, "Could not finish video");
  s.drainVideo();
  // A single frame at 0 with endMicros 2,000,000 gets 180,000 ticks. An end before the last frame
  // still leaves it one tick.
  s.writeHeldVideo(std::max(end, s.lastVideoPts + 1));
  State::check(av_write_trailer(s.format), Step::write, "Could not finish " + name);
  // Closing flushes what is buffered and reports late write errors, so it comes before the sync
  // and rename.
  State::check(avio_closep(&s.format->pb), Step::write, "Could not close " + name);
  try {
    detail::syncAndRename(s.temporary, s.destination);
  } catch (const MediaError& e) {
    throw MovieWriterError(Step::write, e.what());
  }
  s.finished = true;
}

namespace {

// Box sizes are stored most significant byte first: 00 00 01 00 gives 256. `bytes` may be at most
// 8.
std::uint64_t readBigEndian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Example of 10,000 bytes: ftyp and moov end at 1,000, moof at 1,200, mdat at 6,200, the next moof
// at 6,500, and the next mdat claims 4,000 bytes of the 3,500 left. The walk stops there and the
// file is cut to 6,200, which also drops the second moof, useless without its data.
bool finishInterruptedMovie(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw MediaError("Could not open " + temporary.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Conflicts with the writer's lockFd even inside one process, since flock belongs to the open
  // file, not the process. LOCK_NB turns the wait into an error.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    throw MediaError(temporary.filename().string() + " is still being written");
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // Walk the top-level boxes; keep everything up to the last complete one
  // that closes a fragment (an mdat) or the movie header.
  off_t offset = 0;
  off_t keep = 0;
  bool sawMdat = false;
  while (offset + 8 <= size) {
    unsigned char head[16];
    if (::pread(fd, head, sizeof(head), offset) < 8) break;
    std::uint64_t boxSize = readBigEndian(head, 4);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    // Size 1 announces a 64-bit size after the type; size 0 means the box runs to the end of the
    // file.
    if (boxSize == 1) {
      if (offset + 16 > size) break;
      boxSize = readBigEndian(head + 8, 8);
    } else if (boxSize == 0) {
      boxSize = static_cast<std::uint64_t>(size - offset);
    }
    // A size under 8 can't even cover its own header and could stall the walk; one larger than the
    // rest is a box cut off in writing.
    if (boxSize < 8 || static_cast<std::uint64_t>(size - offset) < boxSize) break;
    offset += static_cast<off_t>(boxSize);
    if (type == "mdat") {
      sawMdat = true;
      keep = offset;
    } else if (type == "moov" || type == "ftyp" || type == "mfra") {
      // mfra is the index the trailer adds after the last fragment, so it is kept when the writer
      // got that far.
      if (!sawMdat || type == "mfra") keep = offset;
    }
  }
  if (!sawMdat) return false;
  if (keep < size && ::ftruncate(fd, keep) != 0)
    throw MediaError("Could not cut " + temporary.string() + ": " + std::strerror(errno));
  detail::syncAndRename(temporary, destination);
  return true;
}

}  // namespace mirel::platform::media
