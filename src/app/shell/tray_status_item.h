#pragma once
// The status item as a tray icon: own images for the five status codes,
// tooltip and accessible name "Mirel"; a left click runs onClick. Without a
// tray host there is no icon, and the item has no button until one appears
// (a login race, or a tray extension switched on later): the item looks
// again twice a second and makes its icon then, with the current image.
#include <QImage>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/core/status_item.h"

namespace mirel::app {

class TrayStatusItem : public QObject, public StatusItem {
  Q_OBJECT
 public:
  explicit TrayStatusItem(QObject* parent = nullptr);
  ~TrayStatusItem() override;

  void setUp() override;
  bool hasButton() const override { return tray_ != nullptr; }
  void setImage(std::string_view symbolName, std::string_view accessibilityDescription) override;

  std::function<void()> onClick;
  // Runs at the end of every setUp, tray host or not (the popover is built there).
  std::function<void()> afterSetUp;
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  // The symbol shown now ("" before setUp).
  const std::string& symbolName() const { return symbol_; }
  // The panel's shade: a light panel gets the dark variant of the image.
  void setPanelDark(bool dark);
  bool panelDark() const { return panelDark_; }
  // The image for a symbol on a panel of that shade: the grey strokes drawn
  // dark on a light panel; coloured parts are kept.
  static QImage trayImage(std::string_view symbolName, bool panelDark);

 private:
  void createIcon();
  void lookForTrayHost();

  std::unique_ptr<QSystemTrayIcon> tray_;
  std::string symbol_;
  std::string description_ = "Mirel";
  QTimer trayHostWatch_;
  bool panelDark_ = true;
};

}  // namespace mirel::app
