#pragma once
// The popover under the tray icon: opened or closed by one toggle.
namespace mirel::app {

class PopoverController {
 public:
  virtual ~PopoverController() = default;
  virtual void togglePopover() = 0;
};

}  // namespace mirel::app
