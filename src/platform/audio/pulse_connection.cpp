/*
 * Connects to a PulseAudio server and answers blocking queries about its sinks, sources and
 * playing streams. libpulse works asynchronously on the loop's own thread, so each query takes the
 * loop lock, starts an operation and waits; the wait releases the lock, which lets the callback
 * run and write its reply into the caller's local variables. Callbacks have C signatures, so the
 * reply travels through the user pointer. open() must succeed before the queries are used, and the
 * destructor takes things down in the order the loop thread requires.
 */
#include "platform/audio/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <utility>

#include "platform/audio/pulse_loop_wait.h"

namespace mirel::platform::audio {

// PA_ERR_NOENTITY is what libpulse reports for a missing object, so an unknown device counts as
// unavailable just like a server that cannot be reached. Codes not listed, time-outs among them,
// become failed.
PulseError::Kind pulseErrorKind(int code) {
  switch (code) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return PulseError::Kind::accessDenied;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_NOENTITY:
      return PulseError::Kind::unavailable;
    default:
      return PulseError::Kind::failed;
  }
}

namespace {

// Wakes the thread blocked in waitLocked() at each change of the context's state, so that it tests
// its condition again.
void signalLoop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

std::string proplistValue(pa_proplist* list, const char* key) {
  const char* v = list ? pa_proplist_gets(list, key) : nullptr;
  return v ? v : "";
}

}  // namespace

std::shared_ptr<PulseConnection> PulseConnection::connect(const Options& options) {
  // Construction and open() are separate steps so that the object is complete and owned before
  // anything can fail: if open() throws, the destructor still runs and frees whatever was made.
  // The private constructor rules out make_shared.
  std::shared_ptr<PulseConnection> connection(new PulseConnection(options));
  connection->open();
  return connection;
}

PulseConnection::PulseConnection(Options options) : options_(std::move(options)) {}

void PulseConnection::open() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw PulseError(PulseError::Kind::failed, "Could not create the PulseAudio main loop");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  context_ = pa_context_new(api, options_.applicationName.c_str());
  if (!context_) throw PulseError(PulseError::Kind::failed, "Could not create the PulseAudio context");
  // Set before the loop starts, while no other thread can touch the context, so no lock is needed
  // yet.
  pa_context_set_state_callback(context_, signalLoop, loop_);
  if (pa_threaded_mainloop_start(loop_) < 0)
    throw PulseError(PulseError::Kind::failed, "Could not start the PulseAudio main loop");

  LoopLock lock(loop_);
  if (pa_context_connect(context_, options_.server ? options_.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0)
    throw lastErrorLocked("Could not connect to the sound server");
  const bool settled = waitLocked(loop_, options_.timeout, [&] {
    const pa_context_state_t s = pa_context_get_state(context_);
    // Failed and terminated are the states that are not good. Testing for them ends the wait as
    // soon as a connection is refused, rather than after the full timeout.
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!settled) throw PulseError(PulseError::Kind::failed, "Timed out connecting to the sound server");
  if (pa_context_get_state(context_) != PA_CONTEXT_READY)
    throw lastErrorLocked("Could not connect to the sound server");
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    if (context_) {
      // Removed first because disconnecting changes the state and would call signalLoop again.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
  }
  // Must be called unlocked, hence the inner scope above: stopping waits for the loop thread,
  // which needs the lock to finish. With that thread gone, the context can be released without
  // locking, and the loop is freed last because the context uses its API.
  pa_threaded_mainloop_stop(loop_);
  if (context_) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::isReady() const {
  LoopLock lock(loop_);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Reads the context's latest error code, so call it right after the failure, before another
// request on the same context can replace the code.
PulseError PulseConnection::lastErrorLocked(std::string_view what) const {
  const int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
  return PulseError(pulseErrorKind(code), std::string(what) + ": " + pa_strerror(code));
}

// Makes up to three separate requests, so a sink or stream may come or go between them and the
// result is not one atomic snapshot. If the default sink has vanished, the streams are still
// listed; if the server or stream query fails, the call throws and nothing is returned.
PulseServerContent PulseConnection::content() {
  PulseServerContent content;
  LoopLock lock(loop_);

  struct ServerReply {
    bool done = false;
    std::string defaultSink;
  } server;
  runOperationLocked(
      *this, "Could not read the server information",
      pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* info, void* user) {
            auto* reply = static_cast<ServerReply*>(user);
            // Copied into a string because libpulse's info is valid just during the callback.
            if (info && info->default_sink_name) reply->defaultSink = info->default_sink_name;
            reply->done = true;
          },
          &server));

  if (!server.defaultSink.empty()) {
    struct SinkReply {
      std::string name, monitor;
      std::uint32_t index = 0;
    } sink;
    // A failure here means the named sink is gone: no sink to offer.
    tryOperationLocked(*this, pa_context_get_sink_info_by_name(
                                  context_, server.defaultSink.c_str(),
                                  [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                                    // libpulse calls this for a found item and then once more with
                                    // eol set and no info, or with a negative eol on an error.
                                    // Returning early keeps that last call from dereferencing
                                    // null.
                                    if (eol || !info) return;
                                    auto* reply = static_cast<SinkReply*>(user);
                                    reply->name = info->name ? info->name : "";
                                    reply->index = info->index;
                                    reply->monitor = info->monitor_source_name ? info->monitor_source_name : "";
                                  },
                                  &sink));
    if (!sink.name.empty()) {
      content.defaultSink = sink.name;
      content.defaultSinkIndex = sink.index;
      content.defaultSinkMonitor = sink.monitor;
    }
  }

  runOperationLocked(*this, "Could not list the playing streams",
                     pa_context_get_sink_input_info_list(
                         context_,
                         [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
                           if (eol || !info) return;
                           PulsePlayingStream stream;
                           stream.index = info->index;
                           stream.sink = info->sink;
                           stream.name = info->name ? info->name : "";
                           stream.applicationId = proplistValue(info->proplist, PA_PROP_APPLICATION_ID);
                           // Many programs set no application id; the binary's name then
                           // identifies the stream, and both missing leaves it empty.
                           if (stream.applicationId.empty())
                             stream.applicationId = proplistValue(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                           static_cast<std::vector<PulsePlayingStream>*>(user)->push_back(std::move(stream));
                         },
                         &content.streams));
  return content;
}

PulseStreamFormat PulseConnection::sourceFormat(std::string_view sourceName) {
  // The server itself resolves this special name to its current default source.
  const std::string name = sourceName.empty() ? "@DEFAULT_SOURCE@" : std::string(sourceName);
  struct Reply {
    bool found = false;
    PulseStreamFormat format;
  } reply;
  LoopLock lock(loop_);
  runOperationLocked(*this, "Could not read the source " + name,
                     pa_context_get_source_info_by_name(
                         context_, name.c_str(),
                         [](pa_context*, const pa_source_info* info, int eol, void* user) {
                           if (eol || !info) return;
                           auto* r = static_cast<Reply*>(user);
                           r->found = true;
                           r->format.sampleRate = info->sample_spec.rate;
                           r->format.channels = info->sample_spec.channels;
                         },
                         &reply));
  // An operation can complete without its callback having seen a source, so success is judged by
  // found and not by the operation alone.
  if (!reply.found) throw PulseError(PulseError::Kind::unavailable, "No such source: " + name);
  return reply.format;
}

std::string PulseConnection::sinkMonitor(std::uint32_t sinkIndex) {
  std::string monitor;
  LoopLock lock(loop_);
  runOperationLocked(*this, "Could not read the sink " + std::to_string(sinkIndex),
                     pa_context_get_sink_info_by_index(
                         context_, sinkIndex,
                         [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                           if (eol || !info || !info->monitor_source_name) return;
                           *static_cast<std::string*>(user) = info->monitor_source_name;
                         },
                         &monitor));
  // Empty covers both an unknown index and a sink that reports no monitor source.
  if (monitor.empty()) throw PulseError(PulseError::Kind::unavailable, "No such sink: " + std::to_string(sinkIndex));
  return monitor;
}

}  // namespace mirel::platform::audio
