#include "ui/shared/url_opener.h"

#include <QDesktopServices>

#include "base/logging.h"

namespace mirel::ui::shared {

bool DesktopUrlOpener::openUrl(const QUrl& url) {
  // Only what a browser or file manager should get: never a command scheme.
  const QString scheme = url.scheme();
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http") &&
                         scheme != QLatin1String("file") && scheme != QLatin1String("mailto"))) {
    base::Logger("UrlOpener").error("Refused to open URL: %s", url.toString().toStdString());
    return false;
  }
  return QDesktopServices::openUrl(url);
}

}  // namespace mirel::ui::shared
