/*
 * Shows a small progress card and fades it out again. update() writes to the view model alone, so
 * it works with or without a window, while show() builds the window on first use and reuses it
 * later. hide() animates the opacity and takes the window off screen when the fade ends. Both
 * show() and hide() cancel a running fade first, so at most one exists.
 */
#include "app/shell/download_panel.h"

#include <QGuiApplication>
#include <QQmlContext>
#include <QScreen>

#include "app/shell/floating_panel.h"

namespace mirel::app {

void DownloadOverlayViewModel::setProgress(double v) {
  if (v == progress_) return;
  progress_ = v;
  Q_EMIT progressChanged();
}
void DownloadOverlayViewModel::setStatus(const QString& v) {
  if (v == status_) return;
  status_ = v;
  Q_EMIT statusChanged();
}
void DownloadOverlayViewModel::setIsIndeterminate(bool v) {
  if (v == isIndeterminate_) return;
  isIndeterminate_ = v;
  Q_EMIT isIndeterminateChanged();
}
void DownloadOverlayViewModel::setShown(bool v) {
  if (v == shown_) return;
  shown_ = v;
  Q_EMIT shownChanged();
}

DownloadPanel::DownloadPanel(QObject* parent) : QObject(parent) {}
DownloadPanel::~DownloadPanel() { cancelFade(); }

bool DownloadPanel::createPanel() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().front();
  // window_ stays null here, so the next show() tries again.
  if (!screen) return false;
  const QRect visible = screen->availableGeometry();
  window_ = std::make_unique<QQuickView>();
  window_->setTitle(QStringLiteral("Mirel Download"));
  configureFloatingPanel(*window_);
  // In an available area of 1920 x 1040 at (0, 0) the card lands at x = 800, y = 480.
  window_->setGeometry(visible.x() + static_cast<int>((visible.width() - width) * 0.5),
                       visible.y() + static_cast<int>((visible.height() - height) * 0.5), width, height);
  // Set before the source loads, so the bindings find "download" on their first evaluation.
  window_->rootContext()->setContextProperty(QStringLiteral("download"), &viewModel_);
  window_->setSource(QUrl(QStringLiteral("qrc:/mirel/shell/DownloadCard.qml")));
  for (const auto& e : window_->errors()) log_.error("Download card view: %s", e.toString().toStdString());
  return true;
}

void DownloadPanel::cancelFade() {
  // Stopping early does not emit finished, so the hiding code in hide() is skipped. The QPointer
  // clears itself on delete.
  if (fade_) {
    fade_->stop();
    delete fade_;
  }
}

void DownloadPanel::show() {
  if (!window_ && !createPanel()) {
    log_.error("Failed to create download overlay window - no screen available");
    return;
  }
  cancelFade();
  window_->setOpacity(1.0);
  viewModel_.setShown(true);
  window_->show();
  window_->raise();
}

void DownloadPanel::update(double progress, const std::string& status, bool indeterminate) {
  viewModel_.setProgress(progress);
  viewModel_.setStatus(QString::fromStdString(status));
  viewModel_.setIsIndeterminate(indeterminate);
}

void DownloadPanel::hide() {
  cancelFade();
  if (!window_) return;
  fade_ = new QPropertyAnimation(window_.get(), "opacity", this);
  fade_->setDuration(300);
  fade_->setEndValue(0.0);
  QPointer<DownloadPanel> guard(this);
  connect(fade_, &QPropertyAnimation::finished, this, [guard] {
    if (!guard || !guard->window_) return;
    guard->window_->hide();
    guard->window_->setOpacity(1.0);
    guard->viewModel_.setShown(false);
    // Deleted later because this runs inside the animation's own signal.
    guard->fade_->deleteLater();
  });
  fade_->start();
}

}  // namespace mirel::app
