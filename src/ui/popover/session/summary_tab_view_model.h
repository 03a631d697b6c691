#pragma once
// The AI Summary tab of the session detail: which section shows (the
// summary, the AI-off notice or the placeholder with Generate Summary or the
// too-short note), and the session's Summary Instructions editor with its
// Save and Clear buttons and check mark. It reads the shown session and the
// AI flag from its MenuBarViewModel; the editor's text and open state are its
// own, loaded again whenever another session is shown.
//
// Main thread only.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "base/uuid.h"

namespace mirel::session {
class SessionStore;
}
namespace mirel::ui::shared {
class SettingsOpener;
}

namespace mirel::ui::popover {

class MenuBarViewModel;

class SummaryTabViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the summary tab")
  // "summary", "disabled" (AI off) or "placeholder".
  Q_PROPERTY(QString section READ section NOTIFY changed)
  Q_PROPERTY(bool showsInstructions READ showsInstructions NOTIFY changed)
  Q_PROPERTY(bool showsSentiments READ showsSentiments NOTIFY changed)
  Q_PROPERTY(QString summaryText READ summaryText NOTIFY changed)
  Q_PROPERTY(bool isTooShort READ isTooShort NOTIFY changed)
  Q_PROPERTY(QString tooShortText READ tooShortText CONSTANT)
  Q_PROPERTY(bool isGeneratingSummary READ isGeneratingSummary NOTIFY changed)
  // Why the last summary (or all-four) generation of the shown session failed.
  Q_PROPERTY(QString summaryError READ summaryError NOTIFY changed)
  Q_PROPERTY(QString instructionsText READ instructionsText WRITE setInstructionsText NOTIFY changed)
  Q_PROPERTY(bool isInstructionsExpanded READ isInstructionsExpanded WRITE setInstructionsExpanded NOTIFY changed)
  Q_PROPERTY(bool showsSave READ showsSave NOTIFY changed)
  Q_PROPERTY(bool showsClear READ showsClear NOTIFY changed)
  Q_PROPERTY(bool showsCheckMark READ showsCheckMark NOTIFY changed)

 public:
  struct Context {
    MenuBarViewModel* popover = nullptr;
    session::SessionStore* store = nullptr;
    shared::SettingsOpener* settingsOpener = nullptr;
  };
  explicit SummaryTabViewModel(Context context, QObject* parent = nullptr);
  ~SummaryTabViewModel() override;

  QString section() const;
  bool showsInstructions() const;
  bool showsSentiments() const;
  QString summaryText() const;
  bool isTooShort() const;
  static QString tooShortText();
  bool isGeneratingSummary() const;
  QString summaryError() const;
  QString instructionsText() const { return text_; }
  void setInstructionsText(const QString& text);
  bool isInstructionsExpanded() const { return expanded_; }
  void setInstructionsExpanded(bool expanded);
  bool showsSave() const;
  bool showsClear() const;
  bool showsCheckMark() const;

  // The placeholder's button: a summary at the setting's detail level.
  Q_INVOKABLE void generateSummary();
  // The instructions group appeared: the editor takes the stored text.
  Q_INVOKABLE void loadInstructions();
  Q_INVOKABLE void saveInstructions();
  Q_INVOKABLE void clearInstructions();
  // "Enable in Settings": the settings window on its AI tab.
  Q_INVOKABLE void openAISettings();

 Q_SIGNALS:
  void changed();

 private:
  void followPopover();
  void storeAndReload(std::optional<std::string> text);
  QString stored() const;

  Context c_;
  QString text_;
  bool expanded_ = false;
  std::optional<base::Uuid> shownId_;
};

}  // namespace mirel::ui::popover
