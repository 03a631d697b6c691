#pragma once
// Opening a web or file URL in the user's default application.
#include <QUrl>

namespace mirel::ui::shared {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when nothing could open it.
  virtual bool openUrl(const QUrl& url) = 0;
};

// Through the desktop's URL handlers (xdg-open and friends).
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool openUrl(const QUrl& url) override;
};

}  // namespace mirel::ui::shared
