#pragma once
// One of the two session actions menus: the stored session's (the detail
// toolbar) or the live session's (the live panel's header). Its items come
// from buildSessionMenu; choosing one acts on the session the items were
// built from. Delete asks first, through the browser's confirmation.
//
// Main thread only.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/session.h"
#include "ui/popover/session/session_menu.h"
#include "ui/popover/session/session_panel_services.h"

namespace mirel::session {
class SessionStore;
class TranscriptState;
}  // namespace mirel::session
namespace mirel::ui::shared {
class UrlOpener;
}

namespace mirel::ui::popover {

class MenuBarViewModel;
class ModelCatalogue;

class SessionActionsMenu : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the session menus")
  // Shown items only: {kind: "button"|"submenu"|"divider", action, label,
  // symbol, enabled, checked, destructive, submenu: [...]}.
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  // Re-transcribing a session the user changed by hand asks first.
  Q_PROPERTY(bool confirmingRetranscription READ confirmingRetranscription NOTIFY retranscriptionConfirmationChanged)
  Q_PROPERTY(QString retranscriptionMessage READ retranscriptionMessage NOTIFY retranscriptionConfirmationChanged)

 public:
  struct Context {
    MenuBarViewModel* popover = nullptr;
    session::SessionStore* store = nullptr;
    std::shared_ptr<session::TranscriptState> transcriptState;
    ModelCatalogue* catalogue = nullptr;
    const SessionPanelServices* services = nullptr;
    shared::UrlOpener* urlOpener = nullptr;
    bool live = false;
  };
  explicit SessionActionsMenu(Context context, QObject* parent = nullptr);
  ~SessionActionsMenu() override;

  // Every item, hidden ones included, as of now; remembers the session.
  std::vector<SessionMenuItem> build();
  QVariantList items();
  // An item's action; one not offered by the last build does nothing.
  Q_INVOKABLE void trigger(const QString& action);

  bool confirmingRetranscription() const { return pendingRetranscription_.has_value(); }
  QString retranscriptionMessage() const;
  // Starts the re-transcription that waits for the answer, or drops it.
  Q_INVOKABLE void confirmRetranscription();
  Q_INVOKABLE void cancelRetranscription();

 Q_SIGNALS:
  void changed();
  void retranscriptionConfirmationChanged();

 private:
  SessionMenuFacts facts();
  void openMedia(const std::string& action);
  void deleteSession();
  void startRetranscription(const base::Uuid& id, const std::string& modelId);

  struct PendingRetranscription {
    base::Uuid sessionId;
    std::string modelId;
    std::string message;
  };

  Context c_;
  std::optional<base::Uuid> builtId_;
  std::optional<session::Session> built_;
  std::set<std::string> offered_;
  std::set<std::string> refusedPaths_;
  std::optional<PendingRetranscription> pendingRetranscription_;
};

}  // namespace mirel::ui::popover
