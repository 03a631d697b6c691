#include "app/shell/qt_alert_presenter.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QWindow>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "ui/shared/icons.h"
#include "ui/shared/theme.h"

namespace mirel::app {

namespace {

// The box's look and its buttons, in the request's order.
std::vector<QPushButton*> configure(QMessageBox& box, const audio::AlertRequest& request) {
  switch (request.style) {
    case audio::AlertRequest::Style::informational: box.setIcon(QMessageBox::Information); break;
    case audio::AlertRequest::Style::warning: box.setIcon(QMessageBox::Warning); break;
    case audio::AlertRequest::Style::critical: {
      // The style's pure red falls short on a light window: the theme's red,
      // drawn again when the scheme changes while the alert is up.
      const int side = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
      const auto paint = [target = &box, side] {
        const QImage icon = ui::shared::themedIconImage("xmark.circle.fill.red",
                                                        ui::shared::Appearance::shared().dark(), QSize(side, side));
        if (icon.isNull()) target->setIcon(QMessageBox::Critical);
        else target->setIconPixmap(QPixmap::fromImage(icon));
      };
      paint();
      QObject::connect(&ui::shared::Appearance::shared(), &ui::shared::Appearance::darkChanged, &box, paint);
      break;
    }
  }
  box.setWindowTitle(QStringLiteral("Mirel"));
  // Texts may carry outside content (error descriptions): never rich text.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(request.message));
  box.setInformativeText(QString::fromStdString(request.informativeText));
  std::vector<QPushButton*> buttons;
  const std::vector<std::string> labels = request.buttons.empty() ? std::vector<std::string>{"OK"} : request.buttons;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    buttons.push_back(box.addButton(QString::fromStdString(labels[i]),
                                    i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  }
  box.setDefaultButton(buttons.front());
  // Escape answers with the last button, the one that only dismisses,
  // unless the request names another.
  const std::size_t cancel = request.cancelButton.value_or(buttons.size() - 1);
  box.setEscapeButton(buttons[std::min(cancel, buttons.size() - 1)]);
  return buttons;
}

std::size_t answerOf(const QMessageBox& box, const std::vector<QPushButton*>& buttons) {
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return i;
  }
  return 0;
}

}  // namespace

std::size_t QtAlertPresenter::present(const audio::AlertRequest& request) {
  QMessageBox box;
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  const auto buttons = configure(box, request);
  box.exec();
  return answerOf(box, buttons);
}

void QtAlertPresenter::show(const audio::AlertRequest& request, std::function<void(std::size_t)> answered) {
  static const base::Logger log{"AlertPresenter"};
  auto* box = new QMessageBox;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  const auto buttons = configure(*box, request);
  // Activation goes back to the window the alert stood over before the
  // alert goes, so the popover does not take the alert's end for its own.
  QObject::connect(box, &QMessageBox::buttonClicked, box, [box] {
    if (QWindow* handle = box->windowHandle()) {
      if (QWindow* parent = handle->transientParent(); parent && parent->isVisible()) parent->requestActivate();
    }
  });
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, answered = std::move(answered)](int) {
    if (answered) answered(answerOf(*box, buttons));
  });
  // Above the popover, which stays on top of ordinary windows; as its
  // transient the popover stays open while the alert is answered.
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->winId();
  if (QWindow* handle = box->windowHandle()) {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w != handle && w->isVisible() && w->title() == QStringLiteral("Mirel") && w->type() == Qt::Tool &&
          w->inherits("QQuickWindow")) {
        handle->setTransientParent(w);
        break;
      }
    }
  }
  box->show();
  box->raise();
  box->activateWindow();
  log.info("Alert shown: %s", request.message);
}

}  // namespace mirel::app
