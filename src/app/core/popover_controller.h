#pragma once
// The popover under the tray icon: opened or closed by one toggle, or
// opened to show something (a shown popover stays).
namespace mirel::app {

class PopoverController {
 public:
  virtual ~PopoverController() = default;
  virtual void togglePopover() = 0;
  virtual void showPopover() = 0;
};

}  // namespace mirel::app
