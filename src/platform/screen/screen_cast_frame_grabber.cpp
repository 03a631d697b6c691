#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "base/logging.h"
#include "platform/desktop/portal_client.h"
#include "platform/screen/frame_grabber.h"

namespace mirel::platform::screen {

namespace {

using Kind = ScreenCaptureError::Kind;
using desktop::PortalClient;
using desktop::PortalError;

// How long the stream may take to agree a format and deliver its first picture.
constexpr int kFirstFrameSeconds = 10;

class ScreenCastFrameGrabber;

// The cast this process runs, for screenshots taken while it records, and
// how many are being set up (asking for consent, connecting).
std::mutex runningMutex;
std::condition_variable runningChanged;
ScreenCastFrameGrabber* running = nullptr;
int starting = 0;
unsigned long startsEnded = 0;

struct Starting {
  Starting() {
    std::lock_guard lock(runningMutex);
    ++starting;
  }
  ~Starting() {
    {
      std::lock_guard lock(runningMutex);
      --starting;
      ++startsEnded;
    }
    runningChanged.notify_all();
  }
};

class ScreenCastFrameGrabber final : public FrameGrabber {
 public:
  ScreenCastFrameGrabber(std::unique_ptr<PortalClient> portal, desktop::ScreenCastStream cast)
      : portal_(std::move(portal)), session_(cast.sessionHandle) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    try {
      connect(cast);
    } catch (...) {
      teardown();
      throw;
    }
    {
      std::lock_guard lock(runningMutex);
      running = this;
    }
    runningChanged.notify_all();
  }

  ~ScreenCastFrameGrabber() override {
    {
      std::lock_guard lock(runningMutex);
      if (running == this) running = nullptr;
    }
    teardown();
  }

  PixelSize size() const override { return size_; }

  const Frame& grab() override {
    pw_thread_loop_lock(loop_);
    if (lost_) {
      pw_thread_loop_unlock(loop_);
      throw ScreenCaptureError(Kind::connectionLost, "The screen cast stream ended");
    }
    if (pending_) {
      if (held_) pw_stream_queue_buffer(stream_, held_);
      held_ = pending_;
      pending_ = nullptr;
    }
    Frame frame = describe(held_);
    pw_thread_loop_unlock(loop_);
    if (!frame.pixels) throw ScreenCaptureError(Kind::failed, "The screen cast has no picture");
    if (frame.width != size_.width || frame.height != size_.height)
      throw ScreenCaptureError(Kind::failed, "The screen cast changed its size");
    frame_ = frame;
    return frame_;
  }

  std::optional<PackedImage> copyNewest() {
    pw_thread_loop_lock(loop_);
    const Frame frame = describe(pending_ ? pending_ : held_);
    std::optional<PackedImage> out;
    if (frame.pixels) {
      out.emplace();
      out->width = frame.width;
      out->height = frame.height;
      out->pixels.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 4);
      copyAsPackedBgrx(frame, out->pixels.data());
    }
    pw_thread_loop_unlock(loop_);
    return out;
  }

 private:
  void connect(const desktop::ScreenCastStream& cast) {
    loop_ = pw_thread_loop_new("mirel-screen", nullptr);
    if (!loop_) {
      ::close(cast.fd);
      throw ScreenCaptureError(Kind::failed, "Cannot create the PipeWire loop");
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
      ::close(cast.fd);
      throw ScreenCaptureError(Kind::failed, "Cannot create the PipeWire context");
    }
    if (pw_thread_loop_start(loop_) < 0) {
      ::close(cast.fd);
      throw ScreenCaptureError(Kind::failed, "Cannot start the PipeWire loop");
    }
    pw_thread_loop_lock(loop_);
    // The core owns the descriptor from here, also when it fails.
    core_ = pw_context_connect_fd(context_, cast.fd, nullptr, 0);
    if (!core_) {
      pw_thread_loop_unlock(loop_);
      throw ScreenCaptureError(Kind::noConnection, "Cannot connect to the screen cast's PipeWire remote");
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<ScreenCastFrameGrabber*>(data);
        if (id != PW_ID_CORE) return;
        self->fail(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
      };
      return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

    stream_ = pw_stream_new(core_, "Mirel screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) {
      pw_thread_loop_unlock(loop_);
      throw ScreenCaptureError(Kind::failed, "Cannot create the PipeWire stream");
    }
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<ScreenCastFrameGrabber*>(data);
        if (state == PW_STREAM_STATE_ERROR) self->fail(std::string("stream error: ") + (error ? error : ""));
        if (state == PW_STREAM_STATE_UNCONNECTED && self->formatAgreed_) self->fail("the stream was disconnected");
      };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<ScreenCastFrameGrabber*>(data)->formatChanged(id, param);
      };
      e.process = [](void* data) { static_cast<ScreenCastFrameGrabber*>(data)->process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle wanted{static_cast<std::uint32_t>(cast.width > 0 ? cast.width : 1920),
                         static_cast<std::uint32_t>(cast.height > 0 ? cast.height : 1080)};
    spa_rectangle smallest{1, 1};
    spa_rectangle largest{16384, 16384};
    spa_fraction anyRate{0, 1};
    spa_fraction lowest{0, 1};
    spa_fraction highest{1000, 1};
    // No modifier property: the producer keeps to shared-memory buffers.
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&wanted, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&anyRate, &lowest, &highest)));
    const int connected = pw_stream_connect(stream_, PW_DIRECTION_INPUT, cast.node,
                                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                         PW_STREAM_FLAG_MAP_BUFFERS),
                                            params, 1);
    if (connected < 0) {
      pw_thread_loop_unlock(loop_);
      throw ScreenCaptureError(Kind::failed, std::string("Cannot connect the screen cast stream: ") +
                                                 spa_strerror(connected));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFirstFrameSeconds);
    while (!lost_ && !pending_ && std::chrono::steady_clock::now() < deadline) pw_thread_loop_timed_wait(loop_, 1);
    const bool lost = lost_;
    const bool framed = pending_ != nullptr;
    const std::string why = failure_;
    pw_thread_loop_unlock(loop_);
    if (lost) throw ScreenCaptureError(Kind::noConnection, "The screen cast stream failed: " + why);
    if (!framed) throw ScreenCaptureError(Kind::failed, "The screen cast delivered no picture");
    base::Logger("ScreenCast").info("Screen cast stream: %dx%d %s", size_.width, size_.height,
                                    order_ == PixelOrder::bgrx ? "BGRx" : "RGBx");
  }

  // Loop thread.
  void formatChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0)
      return;
    if (!formatAgreed_) size_ = {static_cast<int>(info.size.width), static_cast<int>(info.size.height)};
    streamSize_ = {static_cast<int>(info.size.width), static_cast<int>(info.size.height)};
    order_ = (info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA) ? PixelOrder::rgbx
                                                                                            : PixelOrder::bgrx;
    formatAgreed_ = true;
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(stream_, params, 1);
  }

  // Loop thread: keeps the newest picture, gives the older ones back.
  void process() {
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
      const spa_buffer* sb = b->buffer;
      const bool usable = sb->n_datas > 0 && sb->datas[0].data && sb->datas[0].chunk &&
                          sb->datas[0].chunk->size > 0 && !(sb->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
      if (!usable) {
        pw_stream_queue_buffer(stream_, b);
        continue;
      }
      if (pending_) pw_stream_queue_buffer(stream_, pending_);
      pending_ = b;
    }
    if (pending_) pw_thread_loop_signal(loop_, false);
  }

  // Loop lock held.
  Frame describe(pw_buffer* b) const {
    Frame frame;
    if (!b) return frame;
    const spa_data& d = b->buffer->datas[0];
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : streamSize_.width * 4;
    const std::size_t needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(streamSize_.height);
    if (d.chunk->offset + needed > d.maxsize) return frame;
    frame.pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    frame.width = streamSize_.width;
    frame.height = streamSize_.height;
    frame.stride = stride;
    frame.order = order_;
    return frame;
  }

  // Loop thread.
  void fail(const std::string& why) {
    if (!lost_) failure_ = why;
    lost_ = true;
    pw_thread_loop_signal(loop_, false);
  }

  void teardown() {
    if (loop_) {
      pw_thread_loop_lock(loop_);
      if (stream_) {
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        held_ = pending_ = nullptr;
      }
      if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
      }
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);
    }
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    if (loop_) pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    if (portal_) portal_->closeSession(session_);
  }

  std::unique_ptr<PortalClient> portal_;
  std::string session_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreListener_{};
  spa_hook streamListener_{};

  // Under the loop lock.
  bool formatAgreed_ = false;
  bool lost_ = false;
  std::string failure_;
  PixelSize streamSize_;
  PixelOrder order_ = PixelOrder::bgrx;
  pw_buffer* pending_ = nullptr;  // newest picture, not yet grabbed
  pw_buffer* held_ = nullptr;     // the grab thread's, until its next grab

  PixelSize size_;  // the first format's; fixed for the grabber's life
  Frame frame_;
};

}  // namespace

std::unique_ptr<FrameGrabber> makeScreenCastFrameGrabber(RestoreTokenStore tokens) {
  const Starting announced;
  std::unique_ptr<PortalClient> portal;
  desktop::ScreenCastStream cast;
  try {
    portal = std::make_unique<PortalClient>();
    const std::string saved = tokens.load ? tokens.load() : std::string();
    cast = portal->openScreenCast(saved);
    // A token is good once: the portal hands out the next one each time.
    if (tokens.keep && cast.restoreToken != saved) tokens.keep(cast.restoreToken);
  } catch (const PortalError& e) {
    switch (e.kind()) {
      case PortalError::Kind::unavailable:
        throw ScreenCaptureError(Kind::noConnection, e.what());
      case PortalError::Kind::refused:
        throw ScreenCaptureError(Kind::refused, e.what());
      case PortalError::Kind::failed:
        break;
    }
    throw ScreenCaptureError(Kind::failed, e.what());
  }
  return std::make_unique<ScreenCastFrameGrabber>(std::move(portal), cast);
}

std::optional<PackedImage> copyRunningScreenCastFrame(std::chrono::milliseconds waitForStart, bool startExpected) {
  std::unique_lock lock(runningMutex);
  const unsigned long endedBefore = startsEnded;
  runningChanged.wait_for(lock, waitForStart, [&] {
    return running || (starting == 0 && (!startExpected || startsEnded != endedBefore));
  });
  if (!running) return std::nullopt;
  return running->copyNewest();
}

}  // namespace mirel::platform::screen
