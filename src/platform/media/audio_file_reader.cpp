/*
 * Decodes one audio stream of a media file into blocks of mono float samples. The constructor
 * leaves the opened container and the stream index in State, and the rate, channel and duration
 * queries answer from these without a decoder. readChannel0 creates the decoder, then moves
 * packets from the container through it, and passes each frame through extractChannel0 to the
 * caller's block. That uses up the read position, so a reader serves a single pass.
 */
#include "platform/media/audio_file_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/media/libav_support.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace mirel::platform::media {

using detail::libavErrorText;

struct AudioFileReader::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  // Reused for each frame, so the pointer given to the callback is good only until that callback
  // returns.
  std::vector<float> channel0;
  bool consumed = false;

  // Also runs when the constructor throws, because state_ is complete by then. The libav calls
  // accept members that are still null.
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  AVStream* stream() const { return format->streams[streamIndex]; }
};

namespace {

// Subtracts the offset before scaling to about -1..1: an unsigned byte 192 gives (192 - 128) / 128
// = 0.5, and a 16-bit -16384 gives -0.5.
template <class T>
void takeChannel0(const AVFrame* frame, int stride, float scale, float offset, float* out) {
  const T* in = reinterpret_cast<const T*>(frame->extended_data[0]);
  const std::size_t n = static_cast<std::size_t>(frame->nb_samples);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = (static_cast<float>(in[i * static_cast<std::size_t>(stride)]) - offset) * scale;
}

// Channel 0 of one decoded frame, whatever its sample type and layout.
bool extractChannel0(const AVFrame* frame, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = std::max(1, frame->ch_layout.nb_channels);
  // Planar data keeps channel 0 alone in the first plane. Packed data interleaves the channels, so
  // in stereo it is samples 0, 2, 4 and so on.
  const int stride = av_sample_fmt_is_planar(format) ? 1 : channels;
  out.resize(static_cast<std::size_t>(frame->nb_samples));
  float* dst = out.data();
  // Mapping to the packed name lets one case serve both layouts, as the stride already holds the
  // difference.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: takeChannel0<std::uint8_t>(frame, stride, 1.0f / 128.0f, 128.0f, dst); return true;
    case AV_SAMPLE_FMT_S16: takeChannel0<std::int16_t>(frame, stride, 1.0f / 32768.0f, 0.0f, dst); return true;
    case AV_SAMPLE_FMT_S32: takeChannel0<std::int32_t>(frame, stride, 1.0f / 2147483648.0f, 0.0f, dst); return true;
    case AV_SAMPLE_FMT_S64: takeChannel0<std::int64_t>(frame, stride, 1.0f / 9223372036854775808.0f, 0.0f, dst); return true;
    case AV_SAMPLE_FMT_FLT: takeChannel0<float>(frame, stride, 1.0f, 0.0f, dst); return true;
    case AV_SAMPLE_FMT_DBL: takeChannel0<double>(frame, stride, 1.0f, 0.0f, dst); return true;
    default: return false;
  }
}

// FFmpeg names this demuxer with a comma-separated list of formats, hence a substring search and
// not a comparison.
bool isMpeg4Family(const AVFormatContext* format) {
  return format->iformat && std::strstr(format->iformat->name, "mp4") != nullptr;
}

}  // namespace

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  detail::routeLibavLogs();
  int rc = avformat_open_input(&state_->format, path.c_str(), nullptr, nullptr);
  if (rc < 0) throw MediaError(libavErrorText(rc));
  rc = avformat_find_stream_info(state_->format, nullptr);
  if (rc < 0) throw MediaError(libavErrorText(rc));
  rc = av_find_best_stream(state_->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (rc < 0) throw MediaError("no audio stream (" + libavErrorText(rc) + ")");
  state_->streamIndex = rc;
}

AudioFileReader::~AudioFileReader() = default;

int AudioFileReader::sampleRate() const { return state_->stream()->codecpar->sample_rate; }

int AudioFileReader::channels() const { return state_->stream()->codecpar->ch_layout.nb_channels; }

// Prefers the stream's own duration, counted in its time base: 48000 ticks of 1/16000 s are 3 s.
// The container's figure is the fallback and counts microseconds, so 3000000 is also 3 s.
std::optional<double> AudioFileReader::durationSeconds() const {
  const AVStream* stream = state_->stream();
  if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0)
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  if (state_->format->duration != AV_NOPTS_VALUE && state_->format->duration >= 0)
    return static_cast<double>(state_->format->duration) / AV_TIME_BASE;
  return std::nullopt;
}

std::uint64_t AudioFileReader::readChannel0(const BlockFn& block) {
  State& s = *state_;
  if (s.consumed) throw MediaError("file already read");
  // Set before any work, so an attempt that throws cannot be repeated either.
  s.consumed = true;

  const AVStream* stream = s.stream();
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) throw MediaError(std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id));
  s.codec = avcodec_alloc_context3(decoder);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.codec || !s.packet || !s.frame) throw MediaError(libavErrorText(AVERROR(ENOMEM)));
  int rc = avcodec_parameters_to_context(s.codec, stream->codecpar);
  if (rc < 0) throw MediaError(libavErrorText(rc));
  s.codec->pkt_timebase = stream->time_base;
  rc = avcodec_open2(s.codec, decoder, nullptr);
  if (rc < 0) throw MediaError(libavErrorText(rc));

  // The AAC decoder hands back the padding of the last frame; the MPEG-4
  // track's duration says where the audio really ends.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (isMpeg4Family(s.format) && stream->duration != AV_NOPTS_VALUE && stream->duration >= 0 &&
      stream->codecpar->sample_rate > 0) {
    // Turns ticks into frames: 90000 ticks of 1/90000 s at 16000 Hz allow 16000 frames. Other
    // containers keep the maximum, which means no trimming.
    limit = static_cast<std::uint64_t>(
        av_rescale_q(stream->duration, stream->time_base, AVRational{1, stream->codecpar->sample_rate}));
  }

  std::uint64_t delivered = 0;
  int rejected = 0;
  int lastRejection = 0;

  // One packet can yield no frame or several, so this receives until the decoder asks for more
  // input (EAGAIN) or has been flushed (EOF).
  auto drain = [&]() {
    for (;;) {
      const int r = avcodec_receive_frame(s.codec, s.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r == AVERROR_INVALIDDATA) {
        ++rejected;
        lastRejection = r;
        continue;
      }
      if (r < 0) throw MediaError(libavErrorText(r));
      if (!extractChannel0(s.frame, s.channel0)) {
        const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(s.frame->format));
        av_frame_unref(s.frame);
        throw MediaError(std::string("unsupported sample format ") + (name ? name : "?"));
      }
      // Read before the unref, which resets the frame's fields.
      const int rate = s.frame->sample_rate > 0 ? s.frame->sample_rate : s.codec->sample_rate;
      av_frame_unref(s.frame);
      std::uint64_t n = s.channel0.size();
      // Frames past the limit are still taken out of the decoder but dropped. With a limit of
      // 16000 and 15360 delivered, a 1024-sample frame passes on 640.
      if (delivered >= limit) continue;
      n = std::min<std::uint64_t>(n, limit - delivered);
      if (n > 0) block(s.channel0.data(), static_cast<std::size_t>(n), rate);
      delivered += n;
    }
  };

  for (;;) {
    rc = av_read_frame(s.format, s.packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) throw MediaError(libavErrorText(rc));
    if (s.packet->stream_index != s.streamIndex) {
      av_packet_unref(s.packet);
      continue;
    }
    const int sent = avcodec_send_packet(s.codec, s.packet);
    // Released before the result is examined, so the skip and throw paths leak nothing; the
    // decoder keeps its own reference to what it accepted.
    av_packet_unref(s.packet);
    if (sent == AVERROR_INVALIDDATA) {
      // A damaged packet costs its own samples, not the whole file.
      ++rejected;
      lastRejection = sent;
      continue;
    }
    if (sent < 0 && sent != AVERROR(EAGAIN)) throw MediaError(libavErrorText(sent));
    drain();
  }
  // A null packet marks the end of input and makes the decoder give up the frames it still holds.
  rc = avcodec_send_packet(s.codec, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) throw MediaError(libavErrorText(rc));
  drain();

  // A stream with no audio and no rejected packets is not an error and returns 0. Once something
  // was delivered, rejected packets go unreported.
  if (delivered == 0 && rejected > 0) throw MediaError(libavErrorText(lastRejection));
  return delivered;
}

}  // namespace mirel::platform::media
