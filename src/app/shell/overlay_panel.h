#pragma once
// The recording overlay: a 250 x 40 (waveform) or 350 x 40 (transcription)
// translucent panel, bottom centre of the primary screen's available area,
// 100 px above its bottom, drawn by OverlayContainer.qml. Never focused,
// above other windows, on every desktop. hide() fades out over 0.2 s; a
// show() during the fade cancels it, so a panel just shown stays.
#include <QObject>
#include <QPropertyAnimation>
#include <QQuickView>
#include <memory>

#include "app/shell/overlay_view_model.h"
#include "app/core/overlay_window.h"
#include "app/shell/waveform_view.h"
#include "base/logging.h"

namespace mirel::app {

class OverlayPanel : public QObject, public OverlayWindow {
  Q_OBJECT
 public:
  explicit OverlayPanel(base::SettingsStore& settings, QObject* parent = nullptr);
  ~OverlayPanel() override;

  void setTranscriptState(std::shared_ptr<session::TranscriptState> state) override;
  void preCreate() override;
  void show() override;
  void hide() override;
  void addLevel(float level) override;

  int overlayWidth() const;
  // For tests and the shell: the current panel (null until created).
  QQuickView* window() const { return window_.get(); }
  WaveformView* waveformView() const { return waveformView_.get(); }
  OverlayViewModel& viewModel() { return viewModel_; }
  bool isFading() const { return fade_ && fade_->state() == QAbstractAnimation::Running; }

 private:
  bool createOverlayPanel(const std::string& mode);
  void updateContent(const std::string& mode);
  void position();
  std::string overlayMode() const;
  void cancelFade();

  base::SettingsStore& settings_;
  // Declared before the window, so the view never outlives what it reads.
  OverlayViewModel viewModel_;
  std::unique_ptr<WaveformView> waveformView_;
  std::unique_ptr<QQuickView> window_;
  QPointer<QPropertyAnimation> fade_;
  base::Logger log_{"OverlayWindow"};
};

}  // namespace mirel::app
