#pragma once
// Window set-up shared by the overlay and the download card: frameless, above
// other windows, never given the keyboard focus, on every desktop, out of the
// task bar, with a transparent background where a compositor blends it.
class QQuickView;
class QWindow;

namespace mirel::app {

void configureFloatingPanel(QQuickView& view);
// Asks an EWMH window manager to keep the window on every desktop. Must run
// before the window is first shown; does nothing off X11.
void makeSticky(QWindow& window);

}  // namespace mirel::app
