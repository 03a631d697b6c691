#include "platform/media/aac_file_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/media/libav_support.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace mirel::platform::media {

using detail::libavErrorText;

struct AacFileWriter::State {
  std::filesystem::path destination;
  std::filesystem::path temporary;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int filled = 0;          // samples waiting in `frame`
  std::int64_t nextPts = 0;
  bool headerWritten = false;
  bool finished = false;

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (format) {
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    if (!finished && !temporary.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
  }

  void check(int rc, const char* step) const {
    if (rc < 0) throw MediaError(std::string(step) + ": " + libavErrorText(rc));
  }

  void writePackets() {
    for (;;) {
      const int rc = avcodec_receive_packet(codec, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, "Could not encode audio");
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(format, packet), "Could not write audio");
    }
  }

  // Deferred to the first samples, or to finish() for a file without any:
  // the muxer drops a track that never got a sample, unless its description
  // is written up front (an empty fragmented file).
  void writeHeader(bool empty) {
    if (headerWritten) return;
    AVDictionary* options = nullptr;
    // The edit list that trims the encoder's padding is counted in the movie
    // timescale; at the default of 1 ms it would round the end up.
    av_dict_set_int(&options, "movie_timescale", kSampleRate, 0);
    if (empty) av_dict_set(&options, "movflags", "+empty_moov+frag_keyframe", 0);
    const int rc = avformat_write_header(format, &options);
    av_dict_free(&options);
    check(rc, ("Could not write " + destination.filename().string()).c_str());
    headerWritten = true;
  }

  void encode(AVFrame* f) {
    check(avcodec_send_frame(codec, f), "Could not encode audio");
    writePackets();
  }

  void flushFrame() {
    if (filled == 0) return;
    frame->nb_samples = filled;
    frame->pts = nextPts;
    nextPts += filled;
    encode(frame);
    filled = 0;
  }
};

AacFileWriter::AacFileWriter(std::filesystem::path destination) : state_(std::make_unique<State>()) {
  detail::routeLibavLogs();
  State& s = *state_;
  s.destination = std::move(destination);
  const std::string name = s.destination.filename().string();

  const AVOutputFormat* container = av_guess_format(nullptr, name.c_str(), nullptr);
  if (!container) throw MediaError("No container format for " + name);
  const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
  if (!encoder) throw MediaError("The AAC encoder is not available");

  // Temporary file in the destination's folder so the final rename is atomic.
  std::filesystem::path folder = s.destination.parent_path();
  if (folder.empty()) folder = ".";
  s.temporary = detail::createTemporaryFile(folder, name);

  s.check(avformat_alloc_output_context2(&s.format, container, nullptr, s.temporary.c_str()),
          "Could not create the container");
  s.codec = avcodec_alloc_context3(encoder);
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.codec || !s.frame || !s.packet) throw MediaError(libavErrorText(AVERROR(ENOMEM)));

  s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.codec->sample_rate = kSampleRate;
  av_channel_layout_default(&s.codec->ch_layout, 1);
  s.codec->time_base = AVRational{1, kSampleRate};
  // MPEG-4 muxers want the decoder configuration in the sample description.
  if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The fast coder encodes speech at several times the speed of the default
  // two-loop search and, on speech, decodes at least as close to the input.
  AVDictionary* encoderOptions = nullptr;
  av_dict_set(&encoderOptions, "aac_coder", "fast", 0);
  const int opened = avcodec_open2(s.codec, encoder, &encoderOptions);
  av_dict_free(&encoderOptions);
  s.check(opened, "Could not open the AAC encoder");

  s.stream = avformat_new_stream(s.format, nullptr);
  if (!s.stream) throw MediaError(libavErrorText(AVERROR(ENOMEM)));
  s.stream->time_base = s.codec->time_base;
  s.check(avcodec_parameters_from_context(s.stream->codecpar, s.codec), "Could not configure the audio track");

  s.frame->format = s.codec->sample_fmt;
  s.frame->sample_rate = kSampleRate;
  s.check(av_channel_layout_copy(&s.frame->ch_layout, &s.codec->ch_layout), "Could not configure the audio frame");
  s.frame->nb_samples = s.codec->frame_size > 0 ? s.codec->frame_size : 1024;
  s.check(av_frame_get_buffer(s.frame, 0), "Could not allocate the audio frame");

  s.check(avio_open(&s.format->pb, s.temporary.c_str(), AVIO_FLAG_WRITE), ("Could not open " + name).c_str());
}

AacFileWriter::~AacFileWriter() = default;

const std::filesystem::path& AacFileWriter::temporaryPath() const { return state_->temporary; }

void AacFileWriter::write(const float* samples, std::size_t count) {
  State& s = *state_;
  if (s.finished) throw MediaError("write after finish");
  if (count == 0) return;
  s.writeHeader(false);
  const int frameSize = s.codec->frame_size > 0 ? s.codec->frame_size : 1024;
  // The encoder takes exactly frameSize samples per frame; a partial frame
  // waits here for the next call (only the last one may be short).
  while (count > 0) {
    if (s.filled == 0) {
      s.check(av_frame_make_writable(s.frame), "Could not prepare the audio frame");
      s.frame->nb_samples = frameSize;
    }
    const std::size_t take = std::min<std::size_t>(count, static_cast<std::size_t>(frameSize - s.filled));
    std::memcpy(reinterpret_cast<float*>(s.frame->data[0]) + s.filled, samples, take * sizeof(float));
    s.filled += static_cast<int>(take);
    samples += take;
    count -= take;
    if (s.filled == frameSize) s.flushFrame();
  }
}

void AacFileWriter::finish() {
  State& s = *state_;
  if (s.finished) return;
  const std::string name = s.destination.filename().string();
  s.writeHeader(true);
  s.flushFrame();
  s.encode(nullptr);
  s.check(av_write_trailer(s.format), ("Could not finish " + name).c_str());
  s.check(avio_closep(&s.format->pb), ("Could not close " + name).c_str());

  detail::syncAndRename(s.temporary, s.destination);
  s.finished = true;
}

}  // namespace mirel::platform::media
