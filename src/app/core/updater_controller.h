#pragma once
// Software updates come from the system's package manager; the controller
// keeps the shape the settings window expects.
namespace mirel::app {

class UpdaterController {
 public:
  virtual ~UpdaterController() = default;
  // One background check at launch when automatic checks are on.
  virtual void scheduleLaunchCheck() = 0;
};

}  // namespace mirel::app
