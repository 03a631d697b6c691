#pragma once
// The download card: a 320 x 80 translucent panel centred in the primary
// screen's available area, built at the first show and never moved. The view
// model keeps the last values across hide and show. hide() fades out over
// 0.3 s; a show() during the fade cancels it.
#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QQuickView>
#include <memory>

#include "app/core/download_overlay_window.h"
#include "base/logging.h"

namespace mirel::app {

class DownloadOverlayViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool isIndeterminate READ isIndeterminate NOTIFY isIndeterminateChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

 public:
  using QObject::QObject;
  double progress() const { return progress_; }
  QString status() const { return status_; }
  bool isIndeterminate() const { return isIndeterminate_; }
  bool shown() const { return shown_; }
  void setProgress(double v);
  void setStatus(const QString& v);
  void setIsIndeterminate(bool v);
  void setShown(bool v);

 Q_SIGNALS:
  void progressChanged();
  void statusChanged();
  void isIndeterminateChanged();
  void shownChanged();

 private:
  double progress_ = 0;
  QString status_ = QStringLiteral("Preparing...");
  bool isIndeterminate_ = false;
  bool shown_ = false;
};

class DownloadPanel : public QObject, public DownloadOverlayWindow {
  Q_OBJECT
 public:
  static constexpr int width = 320, height = 80;

  explicit DownloadPanel(QObject* parent = nullptr);
  ~DownloadPanel() override;

  void show() override;
  void update(double progress, const std::string& status, bool indeterminate) override;
  void hide() override;

  QQuickView* window() const { return window_.get(); }
  DownloadOverlayViewModel& viewModel() { return viewModel_; }
  bool isFading() const { return fade_ && fade_->state() == QAbstractAnimation::Running; }

 private:
  bool createPanel();
  void cancelFade();

  // Declared before the window, so the view never outlives what it reads.
  DownloadOverlayViewModel viewModel_;
  std::unique_ptr<QQuickView> window_;
  QPointer<QPropertyAnimation> fade_;
  base::Logger log_{"DownloadOverlayWindow"};
};

}  // namespace mirel::app
