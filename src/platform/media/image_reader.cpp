/*
 * Decodes one picture from a file with FFmpeg and returns it at its own size as rows of 4-byte
 * pixels without padding. readImageAsBgrx runs straight through: open the container, choose the
 * picture stream, decode until a frame arrives, check its size, convert it. Failed checks go to
 * fail, which throws, and the unique_ptrs then release the libav objects opened so far.
 */
#include "platform/media/image_reader.h"

#include <memory>

#include "platform/media/libav_support.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace mirel::platform::media {

namespace {

// Beyond any screen; a larger header is a damaged file.
constexpr int kLargestSide = 16384;

// Being noreturn, it lets the code after a check rely on the checked value.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw MediaError("Cannot read the picture " + file.string() + ": " + what);
}

}  // namespace

BgrxImage readImageAsBgrx(const std::filesystem::path& file) {
  detail::routeLibavLogs();
  AVFormatContext* rawFormat = nullptr;
  if (int err = avformat_open_input(&rawFormat, file.c_str(), nullptr, nullptr); err < 0)
    fail(file, detail::libavErrorText(err));
  // The libav call wants the address of the pointer so that it can null it; the lambda's own copy
  // serves for that.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(rawFormat, [](AVFormatContext* f) {
    avformat_close_input(&f);
  });
  if (int err = avformat_find_stream_info(format.get(), nullptr); err < 0) fail(file, detail::libavErrorText(err));
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) fail(file, "no picture in it");
  const AVCodecParameters* parameters = format->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (!codec) fail(file, "no decoder for it");
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(avcodec_alloc_context3(codec), [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    fail(file, "cannot open its decoder");
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  bool decoded = false;
  // Stops at the first frame. A packet the decoder refuses is passed over, and a later one may
  // still succeed.
  while (!decoded && av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
      decoded = avcodec_receive_frame(decoder.get(), frame.get()) >= 0;
    av_packet_unref(packet.get());
  }
  // Some decoders hold a frame back until they are told that the input has ended, which can leave
  // a single-picture file without output so far.
  if (!decoded && avcodec_send_packet(decoder.get(), nullptr) >= 0)
    decoded = avcodec_receive_frame(decoder.get(), frame.get()) >= 0;
  if (!decoded) fail(file, "it holds no decodable picture");
  // Checked before the buffer is sized from these numbers: the largest accepted picture takes
  // 16384 * 16384 * 4 bytes, 1 GiB.
  if (frame->width <= 0 || frame->height <= 0 || frame->width > kLargestSide || frame->height > kLargestSide)
    fail(file, "its size is out of range");

  BgrxImage image;
  image.width = frame->width;
  image.height = frame->height;
  image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  // Source and target sizes are equal, so only the pixel format changes. BGR0 stores blue, green,
  // red and an unused byte.
  SwsContext* scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                      frame->width, frame->height, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
  if (!scaler) fail(file, "cannot convert its pixels");
  std::uint8_t* planes[1] = {image.pixels.data()};
  // Must match the buffer's row length exactly: a width of 1920 gives 7680 bytes.
  const int strides[1] = {image.width * 4};
  sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(scaler);
  return image;
}

}  // namespace mirel::platform::media
