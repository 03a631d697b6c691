/*
 * Turns the desktop portals' asynchronous D-Bus requests into blocking calls that return a result
 * or throw PortalError. Screen cast, remote keyboard and shortcuts check the portal's version,
 * open a session with createSession and send that session's further steps through Impl::request; a
 * failure once the session exists closes it before the error travels on. A screenshot takes one
 * request and no session, while property reads and key events are plain calls with a direct reply.
 * Impl holds the connection, the token counter and the wait state that cancel() reaches from
 * another thread. Shortcut presses arrive later as signals, through subscribeShortcuts.
 */
#include "platform/desktop/portal_client.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "platform/desktop/session_bus.h"

namespace mirel::platform::desktop {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
// A bit in the RemoteDesktop device mask: it is sent as the wanted type and tested again in what
// Start granted.
constexpr std::uint32_t kKeyboard = 1;
constexpr int kCallTimeoutMs = PortalClient::kCallTimeoutMs;

// Source types and pointer modes of the ScreenCast interface.
constexpr std::uint32_t kMonitor = 1;
// Bits of AvailableCursorModes, of which one is sent back as the choice. An offer of 3 has both
// bits and selects 2; an offer of 1 selects 1.
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// Sent only to portals new enough to know persist_mode: ScreenCast from version 4, RemoteDesktop
// from version 2.
constexpr std::uint32_t kPersistUntilRevoked = 2;

using Kind = PortalError::Kind;

// Consumes the error: the text is copied before the GError is freed, so callers must not touch the
// error afterwards. A null error yields the fallback text.
std::string takeError(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Releases one GVariant reference at scope end, also when an exception passes through. It takes
// over a reference the caller already owns and does not sink a floating one. Copying is deleted
// because two owners would release the same reference twice.
struct Owned {
  GVariant* v = nullptr;
  explicit Owned(GVariant* value = nullptr) : v(value) {}
  ~Owned() {
    if (v) g_variant_unref(v);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Accepts a plain string or an object path, since a handle may come as either type. The & formats
// borrow memory from the dictionary, hence the copy into std::string. A missing key and a value of
// another type both give nullopt.
std::optional<std::string> lookupString(GVariant* dict, const char* key) {
  const gchar* value = nullptr;
  if (g_variant_lookup(dict, key, "&s", &value) && value) return std::string(value);
  if (g_variant_lookup(dict, key, "&o", &value) && value) return std::string(value);
  return std::nullopt;
}

}  // namespace

struct PortalClient::Impl {
  GDBusConnection* bus = nullptr;
  std::string sender;  // our unique name as request paths spell it
  std::atomic<unsigned> counter{0};
  // The context a request waits on, for cancel() to wake.
  std::mutex waiting;
  // Guarded by waiting, and null whenever no request is in its wait loop.
  GMainContext* waitingContext = nullptr;
  // Set by cancel() and never cleared, so after a cancel the later requests of this client end as
  // cancelled too.
  std::atomic<bool> cancelled{false};
  // Shortcut subscriptions still standing.
  std::set<unsigned> subscriptions;

  // The token becomes the last element of a D-Bus object path, so it may hold only letters, digits
  // and underscores; what has to respect that. With process id 4242 the first token for "cast" is
  // mirel_cast4242_1, and the next token of any kind ends in _2. The counter keeps tokens of one
  // client apart.
  std::string nextToken(const char* what) {
    return std::string("mirel_") + what + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  }

  // Calls `method` whose last argument holds the handle token, waits for the
  // request's Response and returns its results. Throws PortalError.
  GVariant* request(const char* interfaceName, const char* method, GVariant* parameters, const std::string& token,
                    const base::Logger& log) {
    // The portal builds the request's path from the caller's name and the token, so it can be
    // computed before the call. Sender 1_42 and token mirel_cast4242_1 give
    // /org/freedesktop/portal/desktop/request/1_42/mirel_cast4242_1.
    const std::string path = std::string(kPath) + "/request/" + sender + "/" + token;
    GMainContext* context = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread default when it was subscribed,
    // so the push has to precede the subscription. The private context also means the
    // application's own main loop does not run during the wait.
    g_main_context_push_thread_default(context);
    struct Answer {
      bool done = false;
      std::uint32_t code = 2;
      GVariant* results = nullptr;
    } answer;
    // Subscribed before the call: a fast portal answers before the call returns.
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        bus, kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* a = static_cast<Answer*>(data);
          // Once an answer is stored, further ones are ignored, so the held results are not
          // overwritten and leaked. A Response of another shape is skipped and the wait goes on.
          if (a->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          // The @ format hands over a reference of its own, which outlives the signal's parameters
          // and must be released or returned below.
          g_variant_get(parameters, "(u@a{sv})", &a->code, &a->results);
          a->done = true;
        },
        &answer, nullptr);
    // Runs once on either way out: after a failed call or after the wait. Unsubscribing comes
    // first because the callback writes into answer, which lives on this stack frame. The pop must
    // match the push above, and the context is released last.
    const auto finish = [&] {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_main_context_pop_thread_default(context);
      // Drain what the unsubscription queued before the context goes.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    };
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPath, interfaceName, method, parameters,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      finish();
      // The error is matched before takeError frees it. With auto-start off, a portal that is not
      // running shows up as a name without an owner, which counts as unavailable, just like an
      // unknown interface or method. Other errors, a timeout among them, count as failed.
      const bool missing = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
      const std::string text = takeError(error, "no reply");
      throw PortalError(missing ? Kind::unavailable : Kind::failed,
                        std::string(interfaceName) + "." + method + ": " + text);
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (handle && path != handle) {
      // An old portal picks its own path; the answer comes there.
      log.debug("Portal request path %s instead of %s", handle, path);
    }
    g_variant_unref(reply);
    {
      // From here cancel() can wake the wait. A cancel that came earlier found no context, but it
      // had already set the flag, and the loop tests that before it first blocks.
      std::lock_guard lock(waiting);
      waitingContext = context;
    }
    // A timeout source wakes the wait at its deadline.
    GSource* timeout = g_timeout_source_new_seconds(kResponseTimeoutSeconds);
    g_source_set_callback(timeout, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timeout, context);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kResponseTimeoutSeconds);
    while (!answer.done && !cancelled && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    {
      // Cleared under the lock before finish() releases the context, so cancel() cannot wake one
      // that is already gone.
      std::lock_guard lock(waiting);
      waitingContext = nullptr;
    }
    finish();
    if (!answer.done && answer.results) g_variant_unref(answer.results);
    // Only a request without an answer is reported as cancelled; an answer already received wins
    // over a cancel.
    if (!answer.done && cancelled) throw PortalError(Kind::failed, std::string(interfaceName) + "." + method + ": cancelled");
    if (!answer.done) {
      throw PortalError(Kind::failed, std::string(interfaceName) + "." + method + ": no answer");
    }
    // Code 0 is success, 1 means the user turned the request down and becomes refused, and other
    // codes become failed. The results are released here because the exception does not carry
    // them.
    if (answer.code != 0) {
      if (answer.results) g_variant_unref(answer.results);
      throw PortalError(answer.code == 1 ? Kind::refused : Kind::failed,
                        std::string(interfaceName) + "." + method +
                            (answer.code == 1 ? ": the request was refused" : ": the request failed"));
    }
    // The caller gets one full reference in both cases, ready for Owned. The empty dictionary
    // starts out floating, so it is sunk to match.
    return answer.results ? answer.results : g_variant_ref_sink(g_variant_new("a{sv}", nullptr));
  }

  // A new session of an interface that makes them (ScreenCast,
  // RemoteDesktop, GlobalShortcuts). Throws PortalError.
  std::string createSession(const char* interfaceName, const char* what, const base::Logger& log) {
    // Two tokens are needed: this one names the request whose Response is awaited, the other names
    // the session that outlives it. Only the first is passed on to request(), which derives the
    // signal path from it.
    const std::string token = nextToken(what);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(nextToken("session").c_str()));
    Owned results(request(interfaceName, "CreateSession", g_variant_new("(a{sv})", &options), token, log));
    // The handle is taken from the results and not built from the session token, so the portal has
    // the last word on the path.
    auto handle = lookupString(results.v, "session_handle");
    if (!handle) throw PortalError(Kind::failed, std::string(interfaceName) + ".CreateSession gave no session");
    return *handle;
  }
};

PortalClient::PortalClient(const std::string& busAddress) : impl_(new Impl) {
  impl_->bus = static_cast<GDBusConnection*>(busAddress.empty() ? openSessionBus(log_) : openBus(busAddress, log_));
  if (!impl_->bus) {
    // A constructor that throws gets no destructor call, so impl_ has to be freed here.
    delete impl_;
    throw PortalError(Kind::unavailable, "No session bus to reach the desktop portals");
  }
  // Request paths spell the unique name without its colon and with underscores for dots: :1.42
  // becomes 1_42. A different spelling would make request() listen on a path where no Response
  // arrives.
  std::string name = g_dbus_connection_get_unique_name(impl_->bus);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name)
    if (c == '.') c = '_';
  impl_->sender = name;
}

PortalClient::~PortalClient() {
  // Unsubscribing needs the connection, so it comes before the reference is dropped. It also leads
  // to the deletion of each listener made in subscribeShortcuts.
  for (unsigned subscription : impl_->subscriptions) g_dbus_connection_signal_unsubscribe(impl_->bus, subscription);
  if (impl_->bus) g_object_unref(impl_->bus);
  delete impl_;
}

// Returns 0 when the property cannot be read within timeoutMs or is not a uint32. The openers take
// 0 as "not offered" and throw unavailable before they create a session.
std::uint32_t PortalClient::version(const std::string& interfaceName, int timeoutMs) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interfaceName.c_str(), "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
  if (!reply) {
    log_.debug("%s is not served: %s", interfaceName, takeError(error, "no reply"));
    return 0;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::uint32_t out = 0;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Runs CreateSession, SelectSources, Start and OpenPipeWireRemote in that order, each step relying
// on the one before. Start can block for as long as the user takes to answer a dialog. On success
// the caller owns both the descriptor and the session, and ends the latter with closeSession.
ScreenCastStream PortalClient::openScreenCast(const std::string& restoreToken) {
  const std::uint32_t castVersion = version(kScreenCast);
  if (castVersion == 0) throw PortalError(Kind::unavailable, "The desktop has no ScreenCast portal");

  ScreenCastStream out;
  out.sessionHandle = impl_->createSession(kScreenCast, "cast", log_);
  try {
    // Embedded when offered, else hidden: never a pointer the movie lacks silently.
    std::uint32_t cursorModes = 0;
    if (castVersion >= 2) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          impl_->bus, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) cursorModes = g_variant_get_uint32(value);
        g_variant_unref(value);
        g_variant_unref(reply);
      } else {
        // Called only to free the error. A failed read leaves cursorModes at 0, so no cursor_mode
        // is sent and the portal's default applies.
        takeError(error, "");
      }
    }
    const std::string token = impl_->nextToken("select");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitor));
    // One source at most, which is why only the first stream is read from Start's answer.
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (cursorModes & kCursorEmbedded) {
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
    } else if (cursorModes & kCursorHidden) {
      log_.info("The ScreenCast portal cannot draw the pointer into the frames");
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
    }
    if (castVersion >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (!restoreToken.empty())
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restoreToken.c_str()));
    }
    // The results hold nothing needed here; Owned is there to release them. A refusal or failure
    // has already thrown.
    Owned selected(impl_->request(kScreenCast, "SelectSources",
                                  g_variant_new("(oa{sv})", out.sessionHandle.c_str(), &options), token, log_));

    const std::string startToken = impl_->nextToken("start");
    GVariantBuilder startOptions;
    g_variant_builder_init(&startOptions, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&startOptions, "{sv}", "handle_token", g_variant_new_string(startToken.c_str()));
    Owned started(impl_->request(kScreenCast, "Start",
                                 g_variant_new("(osa{sv})", out.sessionHandle.c_str(), "", &startOptions),
                                 startToken, log_));
    // Only a token from this answer is returned. The one passed in is not copied over, so a caller
    // that stores tokens should replace the old one with this.
    if (auto t = lookupString(started.v, "restore_token")) out.restoreToken = *t;
    GVariant* streams = g_variant_lookup_value(started.v, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!streams || g_variant_n_children(streams) == 0) {
      if (streams) g_variant_unref(streams);
      throw PortalError(Kind::failed, "ScreenCast.Start gave no stream");
    }
    GVariant* properties = nullptr;
    g_variant_get_child(streams, 0, "(u@a{sv})", &out.node, &properties);
    gint32 w = 0, h = 0;
    // The size is optional. Without it, width and height keep the values they had when out was
    // created.
    if (g_variant_lookup(properties, "size", "(ii)", &w, &h)) {
      out.width = w;
      out.height = h;
    }
    g_variant_unref(properties);
    g_variant_unref(streams);

    GVariantBuilder remoteOptions;
    g_variant_builder_init(&remoteOptions, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    // The descriptor travels beside the message in a list, and the reply holds only an index into
    // it: index 0 means the list's first entry. This is a plain call with a direct reply, so it
    // needs no handle token.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        impl_->bus, kPortal, kPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", out.sessionHandle.c_str(), &remoteOptions), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) throw PortalError(Kind::failed, "ScreenCast.OpenPipeWireRemote: " + takeError(error, "no reply"));
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // g_unix_fd_list_get duplicates the descriptor, so out.fd stays open after the list is
    // released and belongs to the caller. Without a list the result is -1 and error stays null,
    // which gives the "no descriptor" text.
    out.fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (out.fd < 0) throw PortalError(Kind::failed, "ScreenCast.OpenPipeWireRemote: " + takeError(error, "no descriptor"));
  } catch (...) {
    // The descriptor is the last thing obtained, so on any failure the session is all there is to
    // undo.
    closeSession(out.sessionHandle);
    throw;
  }
  log_.info("Screen cast granted: PipeWire node %u, %dx%d%s", out.node, out.width, out.height,
            out.restoreToken.empty() ? "" : ", restore token kept");
  return out;
}

// The session handle is itself the object path that receives Close. A failure is only logged and
// does not throw PortalError, so the catch blocks can call this without replacing the error they
// are passing on. An empty handle is ignored.
void PortalClient::closeSession(const std::string& sessionHandle) {
  if (sessionHandle.empty()) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(impl_->bus, kPortal, sessionHandle.c_str(),
                                                "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    log_.debug("Closing portal session %s: %s", sessionHandle, takeError(error, "no reply"));
  }
}

std::filesystem::path PortalClient::screenshot() {
  if (version(kScreenshot) == 0) throw PortalError(Kind::unavailable, "The desktop has no Screenshot portal");
  const std::string token = impl_->nextToken("shot");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // Asks the portal to take the picture without offering its options dialog first.
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  Owned results(impl_->request(kScreenshot, "Screenshot", g_variant_new("(sa{sv})", "", &options), token, log_));
  auto uri = lookupString(results.v, "uri");
  if (!uri) throw PortalError(Kind::failed, "Screenshot gave no file");
  // Decodes the URI into a file name, so %20 becomes a space, and gives null for anything but a
  // local file. The file stays on disk; nothing here deletes it.
  gchar* file = g_filename_from_uri(uri->c_str(), nullptr, nullptr);
  if (!file) throw PortalError(Kind::failed, "Screenshot gave a location that is not a local file: " + *uri);
  std::filesystem::path path(file);
  g_free(file);
  return path;
}

// Follows the same path as openScreenCast, with SelectDevices in place of SelectSources and no
// descriptor at the end. The returned session handle is what sendKeysym needs, and the caller
// closes it.
PortalClient::RemoteKeyboard PortalClient::openRemoteKeyboard(const std::string& restoreToken) {
  const std::uint32_t remoteVersion = version(kRemoteDesktop);
  if (remoteVersion == 0) throw PortalError(Kind::unavailable, "The desktop has no RemoteDesktop portal");
  RemoteKeyboard out;
  out.sessionHandle = impl_->createSession(kRemoteDesktop, "remote", log_);
  try {
    const std::string token = impl_->nextToken("devices");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
    if (remoteVersion >= 2) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (!restoreToken.empty())
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restoreToken.c_str()));
    }
    Owned selected(impl_->request(kRemoteDesktop, "SelectDevices",
                                  g_variant_new("(oa{sv})", out.sessionHandle.c_str(), &options), token, log_));
    const std::string startToken = impl_->nextToken("start");
    GVariantBuilder startOptions;
    g_variant_builder_init(&startOptions, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&startOptions, "{sv}", "handle_token", g_variant_new_string(startToken.c_str()));
    Owned started(impl_->request(kRemoteDesktop, "Start",
                                 g_variant_new("(osa{sv})", out.sessionHandle.c_str(), "", &startOptions),
                                 startToken, log_));
    std::uint32_t devices = 0;
    g_variant_lookup(started.v, "devices", "u", &devices);
    // A successful Start may still leave the keyboard out, so the granted mask is tested: 3 has
    // the keyboard bit and passes, 2 lacks it and throws. A missing entry leaves 0 and counts as
    // refused. The throw is inside the try, so the session is closed.
    if (!(devices & kKeyboard)) throw PortalError(Kind::refused, "RemoteDesktop.Start gave no keyboard");
    if (auto t = lookupString(started.v, "restore_token")) out.restoreToken = *t;
  } catch (...) {
    closeSession(out.sessionHandle);
    throw;
  }
  log_.info("Remote keyboard granted%s", out.restoreToken.empty() ? "" : ", restore token kept");
  return out;
}

// Sends one half of a keystroke, so a full stroke takes a call with pressed true and another with
// false. Each call blocks until the portal replies or the timeout passes, which keeps events in
// order. The keysym is cast because the method's signature takes a signed integer.
void PortalClient::sendKeysym(const std::string& sessionHandle, std::uint32_t keysym, bool pressed) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, kPortal, kPath, kRemoteDesktop, "NotifyKeyboardKeysym",
      g_variant_new("(oa{sv}iu)", sessionHandle.c_str(), &options, static_cast<gint32>(keysym), pressed ? 1u : 0u),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!reply) throw PortalError(Kind::failed, "RemoteDesktop.NotifyKeyboardKeysym: " + takeError(error, "no reply"));
  g_variant_unref(reply);
}

// The session has to stay open for as long as the shortcuts are wanted; its handle is what
// subscribeShortcuts filters on. The portal may bind other triggers than the preferred ones, so
// the result reports what it gave.
PortalClient::BoundShortcuts PortalClient::bindShortcuts(const std::vector<Shortcut>& shortcuts) {
  if (version(kGlobalShortcuts) == 0) throw PortalError(Kind::unavailable, "The desktop has no GlobalShortcuts portal");
  BoundShortcuts out;
  out.sessionHandle = impl_->createSession(kGlobalShortcuts, "keys", log_);
  try {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : shortcuts) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(s.description.c_str()));
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(s.preferredTrigger.c_str()));
      // Adding the inner builder ends it and moves its content into the list, so each round starts
      // with a fresh one.
      g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &properties);
    }
    const std::string token = impl_->nextToken("bind");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    Owned bound(impl_->request(kGlobalShortcuts, "BindShortcuts",
                               g_variant_new("(oa(sa{sv})sa{sv})", out.sessionHandle.c_str(), &list, "", &options),
                               token, log_));
    if (GVariant* given = g_variant_lookup_value(bound.v, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, given);
      const gchar* id = nullptr;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        // A shortcut without a trigger description gets no entry, so an id missing from triggers
        // means the portal named no key for it.
        if (auto trigger = lookupString(properties, "trigger_description"); trigger && !trigger->empty())
          out.triggers[id] = *trigger;
        // The iterator hands out a new reference to the properties each round, while id is only
        // borrowed.
        g_variant_unref(properties);
      }
      g_variant_unref(given);
    }
  } catch (...) {
    closeSession(out.sessionHandle);
    throw;
  }
  return out;
}

// Call this on the thread whose default main context should run key, and keep that context
// running. The listener holds copies of the session handle and the callback, so the caller's
// arguments need not outlive the call.
unsigned PortalClient::subscribeShortcuts(const std::string& sessionHandle, ShortcutKey key) {
  struct Listener {
    std::string session;
    ShortcutKey key;
  };
  auto* listener = new Listener{sessionHandle, std::move(key)};
  // Activated and Deactivated carry (o session, s id, t timestamp, a{sv}).
  const unsigned subscription = g_dbus_connection_signal_subscribe(
      impl_->bus, nullptr, kGlobalShortcuts, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
         gpointer data) {
        const auto* l = static_cast<Listener*>(data);
        const bool down = g_strcmp0(signal, "Activated") == 0;
        // The subscription names no member, so other signals of the interface arrive here as well
        // and are dropped. The type check has to come before the unpacking, which relies on that
        // exact shape.
        if ((!down && g_strcmp0(signal, "Deactivated") != 0) ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
          return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        // Sessions share the portal's object path, so the handle inside the signal decides whether
        // it is ours. The id is borrowed from the message and is valid only during the call.
        if (l->session == session && l->key) l->key(id, down);
      },
      listener, [](gpointer data) { delete static_cast<Listener*>(data); });
  impl_->subscriptions.insert(subscription);
  return subscription;
}

void PortalClient::unsubscribeShortcuts(unsigned subscription) {
  // An unknown or already ended subscription does nothing, so GLib is not given the same id twice.
  if (impl_->subscriptions.erase(subscription) == 0) return;
  g_dbus_connection_signal_unsubscribe(impl_->bus, subscription);
}

void PortalClient::cancel() {
  // The flag is set before the wake, so the loop in request() finds it when it tests its condition
  // again. Holding the lock keeps the context alive during the wake. Only the wait for a Response
  // is cut short; a D-Bus call in progress still runs to its reply or timeout.
  impl_->cancelled = true;
  std::lock_guard lock(impl_->waiting);
  if (impl_->waitingContext) g_main_context_wakeup(impl_->waitingContext);
}

}  // namespace mirel::platform::desktop
