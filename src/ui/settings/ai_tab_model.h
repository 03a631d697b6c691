#pragma once
// The AI tab: the language-model switch and provider, the embedded server's
// status and start, the external server's URL, connection test and model
// list, the built-in chat model and its load state, output language,
// automatic generation and the prompt editors with their resets.
//
// Main thread only. The server manager's start, stop and model choice and
// both HTTP requests run on the task pool; their results come back on the
// main queue and are dropped when the tab is gone by then. Nothing is
// cancelled: a start, stop or model load goes on after the window closes.
// Starts and stops reach the manager in the order the tab sent them; model
// picks run one after another, a newer pick replacing one still waiting.
//
//   AiTabModel& ai = *window.ai();
//   ai.setLlmProviderByUser("external");   // stops the server, then fetches the list
//   ai.testConnection();                    // "Connected" or "Failed", "[Settings] ..." lines
//
// Failures show in the tab and as "[Settings] " lines on standard output; a
// user:password part of a URL is printed as "***".
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringListModel>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "llm/chat_model_speed.h"
#include "llm/model_load_state.h"
#include "ui/settings/setting_binding.h"

namespace mirel::llm {
class LLMServerManager;
}

namespace mirel::ui::settings {

class SettingsViewModel;

class AiTabModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(mirel::ui::settings::SettingBinding* llmEnabled MEMBER llmEnabled_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* llmProvider MEMBER llmProvider_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* llmModel MEMBER llmModel_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* externalLLMURL MEMBER externalUrl_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* externalLLMModel MEMBER externalModel_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* summaryLanguage MEMBER summaryLanguage_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* autoGenerateTitle MEMBER autoTitle_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* autoGenerateSummary MEMBER autoSummary_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* autoGenerateTags MEMBER autoTags_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* autoGenerateSentiment MEMBER autoSentiment_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* summaryDetailLevel MEMBER detailLevel_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* combinedSystemPrompt MEMBER combinedSystem_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* combinedUserPrompt MEMBER combinedUser_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* titleSystemPrompt MEMBER titleSystem_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* titleUserPrompt MEMBER titleUser_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* summarySystemPrompt MEMBER summarySystem_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* summaryUserPrompt MEMBER summaryUser_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* tagsSystemPrompt MEMBER tagsSystem_ CONSTANT)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* tagsUserPrompt MEMBER tagsUser_ CONSTANT)

  // Which sections show: "AI Features" always; the rest by llmEnabled and
  // llmProvider (exactly "builtin" or "external").
  Q_PROPERTY(bool featuresOn READ featuresOn NOTIFY visibilityChanged)
  Q_PROPERTY(bool showEmbeddedServer READ showEmbeddedServer NOTIFY visibilityChanged)
  Q_PROPERTY(bool showExternalServer READ showExternalServer NOTIFY visibilityChanged)
  Q_PROPERTY(bool showBuiltinModel READ showBuiltinModel NOTIFY visibilityChanged)
  Q_PROPERTY(QStringList visibleSections READ visibleSections NOTIFY visibilityChanged)
  Q_PROPERTY(QVariantList providerRows READ providerRows CONSTANT)
  Q_PROPERTY(int providerIndex READ providerIndex NOTIFY visibilityChanged)
  Q_PROPERTY(QString providerCaption READ providerCaption NOTIFY visibilityChanged)
  Q_PROPERTY(bool showLocalNote READ showLocalNote NOTIFY visibilityChanged)

  // The embedded server as the manager reports it, and this tab's starts.
  Q_PROPERTY(bool isStartingServer READ isStartingServer NOTIFY serverChanged)
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY serverChanged)
  Q_PROPERTY(bool hasServerError READ hasServerError NOTIFY serverChanged)
  Q_PROPERTY(QString serverError READ serverError NOTIFY serverChanged)
  Q_PROPERTY(int port READ port NOTIFY serverChanged)
  // "Starting...", "Running" or "Stopped".
  Q_PROPERTY(QString serverStatus READ serverStatus NOTIFY serverChanged)
  Q_PROPERTY(bool showStartServerButton READ showStartServerButton NOTIFY serverChanged)
  Q_PROPERTY(QString portCaption READ portCaption NOTIFY serverChanged)

  // The external server.
  Q_PROPERTY(QStringListModel* externalModels READ externalModels CONSTANT)
  Q_PROPERTY(bool isFetchingModels READ isFetchingModels NOTIFY externalChanged)
  Q_PROPERTY(bool hasFetchModelsError READ hasFetchModelsError NOTIFY externalChanged)
  Q_PROPERTY(QString fetchModelsError READ fetchModelsError NOTIFY externalChanged)
  Q_PROPERTY(bool isTestingConnection READ isTestingConnection NOTIFY externalChanged)
  // Null (nothing to show), true ("Connected") or false ("Failed").
  Q_PROPERTY(QVariant connectionTestResult READ connectionTestResult NOTIFY externalChanged)
  Q_PROPERTY(bool useManualModelEntry READ useManualModelEntry WRITE setUseManualModelEntry NOTIFY externalChanged)
  // The "Model" picker instead of the "Model Name" field.
  Q_PROPERTY(bool showExternalModelPicker READ showExternalModelPicker NOTIFY externalChanged)
  // [{label, value}]: "Select a model..." while externalLLMModel is empty, then the ids.
  Q_PROPERTY(QVariantList externalModelRows READ externalModelRows NOTIFY externalChanged)
  Q_PROPERTY(int externalModelIndex READ externalModelIndex NOTIFY externalChanged)
  Q_PROPERTY(QString defaultServerUrl READ defaultServerUrl CONSTANT)

  // The built-in chat model.
  Q_PROPERTY(QVariantList builtinModelRows READ builtinModelRows NOTIFY modelChanged)
  Q_PROPERTY(int builtinModelIndex READ builtinModelIndex NOTIFY modelChanged)
  // The Llama licence's attribution heads the section only for a Llama model.
  Q_PROPERTY(bool builtWithLlama READ builtWithLlama NOTIFY modelChanged)
  // "idle", "loading", "downloading", "ready" or "error".
  Q_PROPERTY(QString modelState READ modelState NOTIFY modelChanged)
  // "Not loaded", "Loading...", "42%", "Ready" or "Error".
  Q_PROPERTY(QString modelStateText READ modelStateText NOTIFY modelChanged)
  Q_PROPERTY(QString modelStateMessage READ modelStateMessage NOTIFY modelChanged)
  Q_PROPERTY(double modelDownloadProgress READ modelDownloadProgress NOTIFY modelChanged)

  // Output language and generation.
  Q_PROPERTY(QVariantList outputLanguageRows READ outputLanguageRows CONSTANT)
  Q_PROPERTY(int outputLanguageIndex READ outputLanguageIndex NOTIFY generationChanged)
  Q_PROPERTY(QVariantList detailLevelRows READ detailLevelRows CONSTANT)
  Q_PROPERTY(int detailLevelIndex READ detailLevelIndex NOTIFY generationChanged)
  Q_PROPERTY(QString detailLevelDescription READ detailLevelDescription NOTIFY generationChanged)

 public:
  struct Dependencies {
    // Null: the stand-in whose start fails.
    std::shared_ptr<llm::LLMServerManager> server;
    // Each model-list request and connection test.
    std::chrono::milliseconds requestTimeout{10000};
    // One "[Settings] " line; empty: standard output.
    std::function<void(std::string_view)> printLine;
    // This machine's measured speed when known (never measured here);
    // empty or nothing: no warning about a model's time.
    std::function<std::optional<llm::MachineSpeed>()> machineSpeed;
  };

  // The built-in models the picker offers, written out as the pool's table
  // has them: {id, label}.
  struct BuiltinModelOption {
    const char* id;
    const char* label;
  };
  static const std::vector<BuiltinModelOption>& builtinModelOptions();

  AiTabModel(SettingsViewModel& window, Dependencies dependencies, QObject* parent = nullptr);
  ~AiTabModel() override;

  bool featuresOn() const;
  bool showEmbeddedServer() const;
  bool showExternalServer() const;
  bool showBuiltinModel() const;
  QStringList visibleSections() const;
  QVariantList providerRows() const;
  int providerIndex() const;
  QString providerCaption() const;
  bool showLocalNote() const;

  bool isStartingServer() const { return startsInFlight_ > 0; }
  bool isRunning() const { return isRunning_; }
  bool hasServerError() const { return serverError_.has_value(); }
  QString serverError() const { return serverError_ ? QString::fromStdString(*serverError_) : QString(); }
  int port() const { return port_; }
  QString serverStatus() const;
  bool showStartServerButton() const;
  QString portCaption() const;

  QStringListModel* externalModels() const { return externalModels_; }
  bool isFetchingModels() const { return isFetchingModels_; }
  bool hasFetchModelsError() const { return fetchModelsError_.has_value(); }
  QString fetchModelsError() const { return fetchModelsError_.value_or(QString()); }
  bool isTestingConnection() const { return isTestingConnection_; }
  QVariant connectionTestResult() const;
  std::optional<bool> connectionResult() const { return connectionTestResult_; }
  bool useManualModelEntry() const { return useManualModelEntry_; }
  void setUseManualModelEntry(bool on);
  bool showExternalModelPicker() const;
  QVariantList externalModelRows() const;
  int externalModelIndex() const;
  QString defaultServerUrl() const;

  QVariantList builtinModelRows() const;
  // Beside the picker: the built-in model `id` is expected to outlast the
  // longest request's time-out on this machine. Empty when it fits or the
  // machine's speed is not known.
  Q_INVOKABLE QString speedWarningFor(const QString& id) const;
  int builtinModelIndex() const;
  bool builtWithLlama() const;
  QString modelState() const;
  QString modelStateText() const;
  QString modelStateMessage() const { return QString::fromStdString(modelState_.message); }
  double modelDownloadProgress() const { return modelState_.progress; }

  QVariantList outputLanguageRows() const;
  int outputLanguageIndex() const;
  QVariantList detailLevelRows() const;
  int detailLevelIndex() const;
  QString detailLevelDescription() const;

  // What the controls call on a user's flip or pick: store the value and,
  // when it differs from the stored one, run the change handler with both.
  Q_INVOKABLE void setLlmEnabledByUser(bool on);
  Q_INVOKABLE void setLlmProviderByUser(const QString& provider);
  Q_INVOKABLE void setLlmModelByUser(const QString& id);
  // Each keystroke in "Server URL": stores it and forgets the connection
  // result, the model list and the fetch error; requests still out are
  // answered into nothing.
  Q_INVOKABLE void setExternalUrlByUser(const QString& url);

  // The change handlers; they print the change and start their task.
  Q_INVOKABLE void llmEnabledChanged(bool oldValue, bool newValue);
  Q_INVOKABLE void llmProviderChanged(const QString& oldValue, const QString& newValue);
  Q_INVOKABLE void llmModelChanged(const QString& oldValue, const QString& newValue);

  Q_INVOKABLE void startEmbeddedServer();
  // The stored URL trimmed of slashes and horizontal blanks at both ends.
  Q_INVOKABLE QString normalizedServerURL() const;
  Q_INVOKABLE void testConnection();
  Q_INVOKABLE void fetchExternalModels();

  Q_INVOKABLE void resetAnalysisPrompts();
  Q_INVOKABLE void resetTitlePrompts();
  Q_INVOKABLE void resetSummaryPrompts();
  Q_INVOKABLE void resetTagsPrompts();
  Q_INVOKABLE void showModelLicensesAction();

  // Reads the manager's state again (it also tells the tab on its own).
  void refreshServerState();

 Q_SIGNALS:
  void visibilityChanged();
  void serverChanged();
  void externalChanged();
  void modelChanged();
  void generationChanged();

 public:
  // What came back for GET <base>/v1/models (the request runs on the pool).
  struct ModelsReply;

 private:
  struct Lane;

  void print(const std::string& line) const;
  void stopServer(std::function<void()> then);
  void applyFetch(std::uint64_t generation, std::uint64_t urlGeneration, std::string address, ModelsReply reply);
  void applyTest(std::uint64_t generation, std::uint64_t urlGeneration, ModelsReply reply);
  // Writes a pair of prompts, the system prompt first.
  void writePair(SettingBinding* system, std::string_view systemText, SettingBinding* user, std::string_view userText);

  SettingsViewModel& window_;
  Dependencies deps_;
  std::shared_ptr<Lane> serverLane_, modelLane_;
  base::ScopedConnection managerChanged_;

  SettingBinding *llmEnabled_, *llmProvider_, *llmModel_, *externalUrl_, *externalModel_, *summaryLanguage_;
  SettingBinding *autoTitle_, *autoSummary_, *autoTags_, *autoSentiment_, *detailLevel_;
  SettingBinding *combinedSystem_, *combinedUser_, *titleSystem_, *titleUser_, *summarySystem_, *summaryUser_,
      *tagsSystem_, *tagsUser_;

  int startsInFlight_ = 0;
  bool isRunning_ = false;
  std::optional<std::string> serverError_;
  int port_ = 0;
  llm::ModelLoadState modelState_;
  QStringList servedModels_;  // ids the manager can load

  QStringListModel* externalModels_;
  bool isFetchingModels_ = false;
  std::optional<QString> fetchModelsError_;
  bool isTestingConnection_ = false;
  std::optional<bool> connectionTestResult_;
  bool useManualModelEntry_ = false;
  // An answer counts only while its request is the newest of its kind and
  // the URL has not been edited since it was sent.
  std::uint64_t urlGeneration_ = 0, fetchGeneration_ = 0, testGeneration_ = 0;
};

}  // namespace mirel::ui::settings
