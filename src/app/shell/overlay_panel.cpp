/*
 * Shows the recording overlay and feeds it levels. The mode setting decides the panel width, and
 * show() reads it again each time: a panel of the right width gets new content, any other is torn
 * down and rebuilt. preCreate() builds the panel early without showing it. The view model holds a
 * plain pointer to the waveform view owned here, so the two must be swapped together.
 */
#include "app/shell/overlay_panel.h"

#include <QGuiApplication>
#include <QQmlContext>
#include <QScreen>
#include <cmath>

#include "app/shell/floating_panel.h"
#include "app/shell/waveform_item.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"

namespace mirel::app {

namespace {
constexpr int kHeight = 40;
constexpr int kBottomOffset = 100;

QScreen* mainScreen() {
  if (QScreen* s = QGuiApplication::primaryScreen()) return s;
  const auto screens = QGuiApplication::screens();
  return screens.isEmpty() ? nullptr : screens.front();
}
}  // namespace

OverlayPanel::OverlayPanel(base::SettingsStore& settings, QObject* parent)
    : QObject(parent), settings_(settings), viewModel_(settings) {
  WaveformItem::registerType();
}

// Ends the fade while the window it animates still exists, since members are destroyed after this
// body.
OverlayPanel::~OverlayPanel() { cancelFade(); }

void OverlayPanel::setTranscriptState(std::shared_ptr<session::TranscriptState> state) {
  viewModel_.setTranscriptState(std::move(state));
}

std::string OverlayPanel::overlayMode() const {
  return settings_.string(common::keys::overlayMode).value_or("waveform");
}

// Any mode other than "transcription" gets the narrow width.
int OverlayPanel::overlayWidth() const { return overlayMode() == "transcription" ? 350 : 250; }

bool OverlayPanel::createOverlayPanel(const std::string& mode) {
  QScreen* screen = mainScreen();
  if (!screen) return false;
  const QRect visible = screen->availableGeometry();
  const int w = overlayWidth();
  window_ = std::make_unique<QQuickView>();
  window_->setTitle(QStringLiteral("Mirel Overlay"));
  configureFloatingPanel(*window_);
  // For a 250 wide panel in a 1920 x 1040 area at (0, 0): x = 835 and y = 1040 - 100 - 40 = 900.
  window_->setGeometry(visible.x() + static_cast<int>((visible.width() - w) * 0.5),
                       visible.y() + visible.height() - kBottomOffset - kHeight, w, kHeight);
  waveformView_ = std::make_unique<WaveformView>();
  // The content and the context property are in place before the QML loads, so its first bindings
  // already see the right mode.
  viewModel_.setContent(mode, waveformView_.get());
  window_->rootContext()->setContextProperty(QStringLiteral("overlayModel"), &viewModel_);
  window_->setSource(QUrl(QStringLiteral("qrc:/mirel/shell/OverlayContainer.qml")));
  for (const auto& e : window_->errors()) log_.error("Overlay view: %s", e.toString().toStdString());
  return true;
}

void OverlayPanel::updateContent(const std::string& mode) {
  if (!waveformView_ || !window_) return;
  viewModel_.setContent(mode, waveformView_.get());
}

void OverlayPanel::preCreate() {
  if (window_) return;
  if (createOverlayPanel(overlayMode())) log_.info("Overlay window pre-created");
}

void OverlayPanel::show() {
  const std::string mode = overlayMode();
  const char* failure = "Failed to create overlay window - no screen available";
  // Comes before the width check, because the branch below may destroy the window being animated.
  cancelFade();
  // One pixel of difference still counts as the same width. A switch from 250 to 350 fails the
  // test and rebuilds.
  if (window_ && std::abs(window_->width() - overlayWidth()) <= 1) {
    updateContent(mode);
  } else {
    if (window_) {
      window_->hide();
      // Detaches the view model from the waveform view before that view is freed below; otherwise
      // levels() would read a dangling pointer.
      viewModel_.setContent(mode, nullptr);
      window_.reset();
      waveformView_.reset();
      failure = "Failed to recreate overlay window for mode change";
    }
    if (!createOverlayPanel(mode)) {
      log_.error(failure);
      return;
    }
  }
  // A reused window may date from another screen layout, so its place is worked out again.
  position();
  // Each showing starts without the levels of the previous one.
  if (waveformView_) waveformView_->clear();
  viewModel_.setShown(true);
  window_->setOpacity(1.0);
  window_->show();
  window_->raise();
}

void OverlayPanel::position() {
  QScreen* screen = mainScreen();
  if (!screen || !window_) return;
  const QRect visible = screen->availableGeometry();
  window_->setPosition(visible.x() + static_cast<int>((visible.width() - overlayWidth()) * 0.5),
                       visible.y() + visible.height() - kBottomOffset - window_->height());
}

void OverlayPanel::cancelFade() {
  if (fade_) {
    fade_->stop();
    delete fade_;
  }
}

void OverlayPanel::hide() {
  cancelFade();
  if (!window_) return;
  fade_ = new QPropertyAnimation(window_.get(), "opacity", this);
  fade_->setDuration(200);
  fade_->setEndValue(0.0);
  QPointer<OverlayPanel> guard(this);
  connect(fade_, &QPropertyAnimation::finished, this, [guard] {
    if (!guard || !guard->window_) return;
    guard->window_->hide();
    guard->window_->setOpacity(1.0);
    // The view model reports shown until the fade has finished, not from the call to hide().
    guard->viewModel_.setShown(false);
    guard->fade_->deleteLater();
  });
  fade_->start();
}

void OverlayPanel::addLevel(float level) {
  // Levels that arrive before a panel exists are dropped.
  if (waveformView_) waveformView_->addLevel(level);
}

}  // namespace mirel::app
