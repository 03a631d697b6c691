// A PipeWire video source of a wlroots compositor's output, for the Wayland
// test bed's ScreenCast stand-in: each tick it takes the output through
// wlr-screencopy (`grim -t ppm`) and hands it on as a BGRx frame in a
// shared-memory (memfd) buffer, as a portal back end does. Prints the
// stream's node id on the first line of standard output once it can be
// connected to, then runs until SIGTERM.
//
//   wayland_screen_source <output name> <frames per second>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The state that main and the callbacks share through their data pointer. capture() fills width,
// height and rgb, and has to succeed once before the format is offered, because the offered size
// comes from it.
struct Source {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
  std::string output;
  int width = 0;
  int height = 0;
  bool announced = false;
  std::vector<unsigned char> rgb;  // the last picture, packed RGB
};

// One picture of the output as PPM (P6, 8 bits); false when grim failed.
bool capture(Source& s) {
  const std::string command = "grim -t ppm -o '" + s.output + "' - 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  int w = 0, h = 0, maxval = 0;
  bool ok = std::fscanf(pipe, "P6 %d %d %d", &w, &h, &maxval) == 3 && maxval == 255 && w > 0 && h > 0;
  if (ok) {
    std::fgetc(pipe);  // the single white space after the header
    // Three bytes for each pixel, which holds only because maxval had to be 255: a 1280 by 720
    // picture needs 2764800 bytes, and a shorter read counts as failure.
    s.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    ok = std::fread(s.rgb.data(), 1, s.rgb.size(), pipe) == s.rgb.size();
    s.width = w;
    s.height = h;
  }
  ::pclose(pipe);
  return ok;
}

// Answers a trigger from onTimer with one picture. A dequeued buffer goes back to the stream on
// every path, since one that is kept would be missing from the small pool asked for in
// onParamChanged.
void onProcess(void* data) {
  auto& s = *static_cast<Source*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s.stream);
  if (!b) return;
  spa_buffer* buf = b->buffer;
  auto* dst = static_cast<unsigned char*>(buf->datas[0].data);
  if (!dst) {
    pw_stream_queue_buffer(s.stream, b);
    return;
  }
  const int stride = s.width * 4;
  const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(s.height);
  if (capture(s) && bytes <= buf->datas[0].maxsize && s.rgb.size() == static_cast<std::size_t>(s.width) * s.height * 3) {
    const unsigned char* src = s.rgb.data();
    // PPM stores red, green, blue and BGRx wants blue first plus a filler byte, so 10 20 30
    // becomes 30 20 10 255.
    for (std::size_t i = 0, n = static_cast<std::size_t>(s.width) * s.height; i < n; ++i, src += 3, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 0xff;
    }
    buf->datas[0].chunk->offset = 0;
    buf->datas[0].chunk->stride = stride;
    buf->datas[0].chunk->size = static_cast<std::uint32_t>(bytes);
  } else {
    // A size of zero tells the consumer that this buffer holds no picture.
    buf->datas[0].chunk->size = 0;
  }
  pw_stream_queue_buffer(s.stream, b);
}

void onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& s = *static_cast<Source*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "stream error: %s\n", error ? error : "");
    pw_main_loop_quit(s.loop);
    return;
  }
  // The node id is known only once the server has made the node, so the first paused or streaming
  // state prints it; announced keeps later switches between the two from printing it again.
  if (!s.announced && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    const std::uint32_t node = pw_stream_get_node_id(s.stream);
    if (node != SPA_ID_INVALID) {
      std::printf("%u\n", node);
      // Output into a pipe is held back until its buffer fills, so a reader waiting for the id
      // needs this flush.
      std::fflush(stdout);
      s.announced = true;
    }
  }
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto& s = *static_cast<Source*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  std::uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const int stride = s.width * 4;
  const spa_pod* params[1];
  // Asks for four buffers, or any number from two to eight, of one block each. BGRx takes four
  // bytes a pixel, so 1280 by 720 gives a stride of 5120 and a size of 3686400.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * s.height),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  pw_stream_update_params(s.stream, params, 1);
}

// The stream is its own driver, so no frame is made until this trigger, which leads to onProcess.
void onTimer(void* data, std::uint64_t) {
  auto& s = *static_cast<Source*>(data);
  pw_stream_trigger_process(s.stream);
}

// The loop delivers signals as ordinary events, so this does not run inside a signal handler and
// may call into PipeWire.
void onSignal(void* data, int) { pw_main_loop_quit(static_cast<Source*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output name> <frames per second>\n", argv[0]);
    return 2;
  }
  Source s;
  s.output = argv[1];
  const int fps = std::max(1, std::atoi(argv[2]));
  if (!capture(s)) {
    std::fprintf(stderr, "grim cannot capture the output %s\n", s.output.c_str());
    return 1;
  }
  pw_init(&argc, &argv);
  s.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGTERM, onSignal, &s);
  pw_loop_add_signal(loop, SIGINT, onSignal, &s);

  // The stream keeps a pointer to this table, so it has to outlive the stream.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onState;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
  }();
  s.stream = pw_stream_new_simple(loop, "mirel-test-screen",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                    PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Screen",
                                                    nullptr),
                                  &events, &s);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle size{static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height)};
  spa_fraction rate{static_cast<std::uint32_t>(fps), 1};
  // A framerate of 0/1 stands for a variable rate; maxFramerate then carries the upper bound.
  spa_fraction none{0, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_Fraction(&rate)));
  // DRIVER lets the timer below set the pace, and MAP_BUFFERS has PipeWire map the shared memory,
  // so that onProcess finds a usable pointer in datas[0].data.
  if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                        params, 1) < 0) {
    std::fprintf(stderr, "cannot connect the stream\n");
    return 1;
  }
  s.timer = pw_loop_add_timer(loop, onTimer, &s);
  // One nanosecond starts the first tick almost at once, where zero would disarm the timer. At 30
  // frames a second the interval is 33333333 nanoseconds.
  timespec first{0, 1};
  timespec interval{0, static_cast<long>(1'000'000'000 / fps)};
  pw_loop_update_timer(loop, s.timer, &first, &interval, false);
  pw_main_loop_run(s.loop);
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  pw_deinit();
  return 0;
}
