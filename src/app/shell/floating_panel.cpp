/*
 * Gives a panel window its flags, transparency and desktop-wide placement.
 * configureFloatingPanel() sets what Qt handles and then calls makeSticky(), which writes window
 * manager properties straight to the X server. That order matters, because makeSticky() creates
 * the native window.
 */
#include "app/shell/floating_panel.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickView>
#include <QSurfaceFormat>

namespace mirel::app {

namespace {
// Returns XCB_ATOM_NONE when no reply comes. The reply is heap memory owned by the caller, and
// each call waits for the server.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return a;
}
}  // namespace

void configureFloatingPanel(QQuickView& view) {
  view.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  QSurfaceFormat format = view.format();
  // The alpha channel has to be requested before the native window exists, since later format
  // changes do not reach it.
  format.setAlphaBufferSize(8);
  view.setFormat(format);
  view.setColor(Qt::transparent);
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  makeSticky(view);
}

void makeSticky(QWindow& window) {
  if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  const auto id = static_cast<xcb_window_t>(window.winId());  // creates the native window
  const uint32_t allDesktops = 0xFFFFFFFF;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                      &allDesktops);
  const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_ABOVE"),
                               atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), atom(c, "_NET_WM_STATE_SKIP_PAGER")};
  // Replace mode drops earlier states, so all four are written together.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 4, states);
  // Sends the requests now instead of leaving them in the connection's buffer.
  xcb_flush(c);
}

}  // namespace mirel::app
