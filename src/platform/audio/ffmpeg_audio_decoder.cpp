/*
 * Opens a media file with FFmpeg and hands out its best audio stream as interleaved float samples.
 * The constructor sets up demuxer, decoder and sample converter in that order, because each is
 * configured from the one before. decode() feeds packets to the decoder until a frame yields
 * samples, and State::emit() converts that frame and trims it to the wanted window. Positions
 * count samples per channel at the file's rate; seek() resets them, and the next frame's timestamp
 * then corrects them. State has no lock, so calls on one decoder must not overlap.
 */
#include "platform/audio/ffmpeg_audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace mirel::platform::audio {

namespace {

std::string avText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

AudioDecoderError failure(const std::string& step, int code) { return AudioDecoderError(step + ": " + avText(code)); }

}  // namespace

// Owns the FFmpeg objects as raw pointers. The constructor fills them one at a time through an
// already built state_, so when a step throws, this destructor still runs and the free functions
// accept the pointers that are still null.
struct FfmpegAudioDecoder::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  int rate = 0;
  int outChannels = 1;
  double duration = 0;
  // Sample positions at the file's rate.
  std::int64_t next = 0;                // of the next sample handed out
  // Stays at the maximum when no duration is known, so nothing is cut and decoding runs until the
  // file ends.
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
  std::int64_t discardBefore = 0;       // after a seek: drop what lies before the target
  bool positionFromPts = false;         // the first frame after a seek tells where it starts
  bool draining = false;
  std::vector<float> converted;

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  AVStream* stream() const { return format->streams[streamIndex]; }

  // Converts the decoded frame and appends the part inside [discardBefore, end).
  void emit(std::vector<float>& out) {
    std::int64_t start = next;
    if (positionFromPts) {
      positionFromPts = false;
      const std::int64_t pts = frame->best_effort_timestamp;
      // Timestamps are in the stream's time base: at 44100 Hz and a base of 1/1000, a pts of 500
      // becomes sample 22050. Without a timestamp, the position set by seek() stands.
      if (pts != AV_NOPTS_VALUE) start = av_rescale_q(pts, stream()->time_base, AVRational{1, rate});
    }
    const int count = frame->nb_samples;
    converted.resize(static_cast<std::size_t>(count) * outChannels);
    auto* dst = reinterpret_cast<std::uint8_t*>(converted.data());
    // The converter has the same rate on both sides and changes just format and layout, so count
    // output frames are room enough.
    const int got = swr_convert(resampler, &dst, count, const_cast<const std::uint8_t**>(frame->extended_data), count);
    if (got < 0) throw failure("Converting samples failed", got);
    // Advances even when the whole frame is discarded below, so the position stays true to the
    // file.
    next = start + got;
    const std::int64_t from = std::max<std::int64_t>(start, discardBefore);
    const std::int64_t to = std::min<std::int64_t>(start + got, end);
    if (to <= from) return;
    // Positions are per channel, so the offset is scaled to floats. With start 22050, 1024 frames
    // and discardBefore 22500, 450 frames are skipped and 574 kept; in stereo the copy begins at
    // float 900.
    const auto first = converted.begin() + (from - start) * outChannels;
    out.insert(out.end(), first, first + (to - from) * outChannels);
  }
};

FfmpegAudioDecoder::FfmpegAudioDecoder(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  int r = avformat_open_input(&s.format, path.c_str(), nullptr, nullptr);
  if (r < 0) throw failure("Opening " + path.filename().string() + " failed", r);
  if ((r = avformat_find_stream_info(s.format, nullptr)) < 0) throw failure("Reading the stream information failed", r);
  const AVCodec* decoder = nullptr;
  s.streamIndex = av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (s.streamIndex < 0 || !decoder) throw AudioDecoderError(path.filename().string() + " has no audio stream that can be decoded");
  AVStream* stream = s.stream();
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec) throw AudioDecoderError("Out of memory");
  if ((r = avcodec_parameters_to_context(s.codec, stream->codecpar)) < 0) throw failure("Reading the codec parameters failed", r);
  // Tells the decoder the unit of the packet timestamps, which it needs to adjust them when it
  // drops priming samples.
  s.codec->pkt_timebase = stream->time_base;
  if ((r = avcodec_open2(s.codec, decoder, nullptr)) < 0) throw failure("Opening the decoder failed", r);
  s.rate = s.codec->sample_rate;
  if (s.rate <= 0) throw AudioDecoderError(path.filename().string() + " declares no sample rate");

  if (s.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    // The count is saved first because uninit clears the layout. The converter needs named channel
    // positions, so the default layout for that count stands in.
    const int n = s.codec->ch_layout.nb_channels;
    av_channel_layout_uninit(&s.codec->ch_layout);
    av_channel_layout_default(&s.codec->ch_layout, n);
  }
  s.outChannels = s.codec->ch_layout.nb_channels == 1 ? 1 : 2;
  AVChannelLayout outLayout;
  av_channel_layout_default(&outLayout, s.outChannels);
  r = swr_alloc_set_opts2(&s.resampler, &outLayout, AV_SAMPLE_FMT_FLT, s.rate, &s.codec->ch_layout,
                          s.codec->sample_fmt, s.rate, 0, nullptr);
  av_channel_layout_uninit(&outLayout);
  if (r < 0 || (r = swr_init(s.resampler)) < 0) throw failure("Setting up sample conversion failed", r);

  // The track's declared length; for MPEG-4 it leaves out priming and padding.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    s.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (s.format->duration != AV_NOPTS_VALUE && s.format->duration > 0) {
    s.duration = static_cast<double>(s.format->duration) / AV_TIME_BASE;
  }
  if (!std::isfinite(s.duration) || s.duration < 0) s.duration = 0;
  // 2.5 s at 44100 Hz puts the end at sample 110250.
  if (s.duration > 0) s.end = static_cast<std::int64_t>(std::llround(s.duration * s.rate));

  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame) throw AudioDecoderError("Out of memory");
}

FfmpegAudioDecoder::~FfmpegAudioDecoder() = default;

int FfmpegAudioDecoder::sampleRate() const { return state_->rate; }
int FfmpegAudioDecoder::channels() const { return state_->outChannels; }
double FfmpegAudioDecoder::duration() const { return state_->duration; }

bool FfmpegAudioDecoder::decode(std::vector<float>& out) {
  State& s = *state_;
  const std::size_t before = out.size();
  while (s.next < s.end) {
    int r = avcodec_receive_frame(s.codec, s.frame);
    if (r == 0) {
      s.emit(out);
      av_frame_unref(s.frame);
      // A frame wholly outside the window adds nothing, so the loop goes on; otherwise a call
      // returns after one frame, which keeps the output small.
      if (out.size() > before) return true;
      continue;
    }
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN)) throw failure("Decoding failed", r);

    r = av_read_frame(s.format, s.packet);
    if (r == AVERROR_EOF) {
      if (s.draining) return false;
      s.draining = true;
      // The null packet starts draining: the decoder may still hold frames, so the loop returns to
      // receiving them instead of reporting the end here.
      avcodec_send_packet(s.codec, nullptr);
      continue;
    }
    if (r < 0) throw failure("Reading the file failed", r);
    if (s.packet->stream_index != s.streamIndex) {
      av_packet_unref(s.packet);
      continue;
    }
    r = avcodec_send_packet(s.codec, s.packet);
    // Released before the result is checked, so a throw does not leave the packet's data
    // referenced.
    av_packet_unref(s.packet);
    if (r < 0 && r != AVERROR(EAGAIN)) throw failure("Decoding failed", r);
  }
  return out.size() > before;
}

void FfmpegAudioDecoder::seek(double seconds) {
  State& s = *state_;
  const auto target = static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * s.rate));
  const std::int64_t ts = av_rescale_q(target, AVRational{1, s.rate}, s.stream()->time_base);
  // Landing at or before the target is essential, because emit() can drop samples that come too
  // early but cannot supply missing ones. The fallback keeps to this by using ts as its upper
  // bound.
  int r = av_seek_frame(s.format, s.streamIndex, ts, AVSEEK_FLAG_BACKWARD);
  if (r < 0) r = avformat_seek_file(s.format, s.streamIndex, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
  if (r < 0) throw failure("Seeking failed", r);
  // Discards frames from the old position and ends the drained state, so that decoding can resume
  // after a seek from the end of the file.
  avcodec_flush_buffers(s.codec);
  s.draining = false;
  s.discardBefore = target;
  // Serves as the start if the next frame has no timestamp, and makes decode() return false at
  // once when the target is at or past the end.
  s.next = target;
  s.positionFromPts = true;
}

}  // namespace mirel::platform::audio
