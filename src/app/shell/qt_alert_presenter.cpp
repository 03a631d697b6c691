#include "app/shell/qt_alert_presenter.h"

#include <QPushButton>
#include <QMessageBox>
#include <vector>

namespace mirel::app {

std::size_t QtAlertPresenter::present(const audio::AlertRequest& request) {
  QMessageBox box;
  switch (request.style) {
    case audio::AlertRequest::Style::informational: box.setIcon(QMessageBox::Information); break;
    case audio::AlertRequest::Style::warning: box.setIcon(QMessageBox::Warning); break;
    case audio::AlertRequest::Style::critical: box.setIcon(QMessageBox::Critical); break;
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
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return i;
  }
  return 0;
}

}  // namespace mirel::app
