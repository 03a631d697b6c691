#include "app/shell/settings_window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>

#include "base/logging.h"
#include "ui/shared/qml_imports.h"

// The settings module is a static plugin of this binary.
Q_IMPORT_QML_PLUGIN(Mirel_SettingsPlugin)

namespace mirel::app {

namespace {
const QUrl kSettingsWindowUrl(QStringLiteral("qrc:/qt/qml/Mirel/Settings/SettingsWindow.qml"));
// Room for a window manager's title bar and borders, unknown before the
// first mapping.
constexpr int kFrameAllowance = 40;
}

QPoint SettingsWindow::placement(const QSize& size, const QRect& available) {
  // Centred in the free part of the screen the pointer is on, and never
  // past its edges once the frame is added.
  const int x = available.x() + std::max(0, (available.width() - size.width()) / 2);
  int y = available.y() + std::max(0, (available.height() - size.height() - kFrameAllowance) / 2) + kFrameAllowance;
  y = std::min(y, std::max(available.y(), available.y() + available.height() - size.height()));
  return {x, y};
}

SettingsWindow::SettingsWindow(ui::settings::SettingsViewModel::Dependencies deps) : deps_(std::move(deps)) {}

SettingsWindow::~SettingsWindow() {
  // The window's QML goes before the view model it reads.
  delete window_.data();
  delete viewModel_.data();
}

void SettingsWindow::openSettingsWindow() {
  if (window_) {
    viewModel_->applyPendingTab();
    window_->show();
    window_->raise();
    window_->requestActivate();
    return;
  }
  if (!engine_) {
    engine_ = std::make_unique<QQmlEngine>();
    ui::shared::addImportPaths(*engine_);
  }
  auto* viewModel = new ui::settings::SettingsViewModel(deps_);
  QQmlComponent component(engine_.get(), kSettingsWindowUrl);
  QObject* object = component.createWithInitialProperties({{"settings", QVariant::fromValue(viewModel)}});
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    base::Logger("SettingsWindow").error("Failed to create the settings window: %s",
                                         component.errorString().toStdString());
    delete object;
    delete viewModel;
    return;
  }
  viewModel_ = viewModel;
  window_ = window;
  QObject::connect(window, &QQuickWindow::visibleChanged, window, [this](bool visible) {
    // The user closed it: everything goes, after the close has finished.
    if (!visible) destroyWindow();
  });
  viewModel->settingsOnAppear();
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) window->setPosition(placement(window->size(), screen->availableGeometry()));
  window->show();
  window->raise();
  window->requestActivate();
}

void SettingsWindow::close() {
  if (window_) window_->close();
  destroyWindow();
}

void SettingsWindow::destroyWindow() {
  if (window_) {
    window_->disconnect();
    window_->hide();
    window_->deleteLater();
  }
  if (viewModel_) viewModel_->deleteLater();
  window_ = nullptr;
  viewModel_ = nullptr;
}

}  // namespace mirel::app
