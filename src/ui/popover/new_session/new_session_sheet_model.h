#pragma once
// The new-session sheet's state, made anew each time the sheet opens: the
// form (mode, title, text, AI toggles, session instructions), the chosen or
// dropped audio file with its size and duration, the model picker, the
// alert, and Create. Creation itself runs in the popover's NewSessionCreator.
// Dropped files are copied into the private drop folder on the pool; the
// copies this sheet made are deleted when replaced, cleared or closed, and
// nothing else ever is. Main thread only.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "ui/popover/new_session/new_session_creator.h"

namespace mirel::ui::popover {

class NewSessionSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(NewSessionCreator* creator READ creator WRITE setCreator NOTIFY changed)
  // "Text" or "Audio".
  Q_PROPERTY(QString creationMode READ creationMode WRITE setCreationMode NOTIFY changed)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
  Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
  Q_PROPERTY(bool autoGenerateTitle READ autoGenerateTitle WRITE setAutoGenerateTitle NOTIFY changed)
  Q_PROPERTY(bool autoGenerateSummary READ autoGenerateSummary WRITE setAutoGenerateSummary NOTIFY changed)
  Q_PROPERTY(bool autoGenerateTags READ autoGenerateTags WRITE setAutoGenerateTags NOTIFY changed)
  Q_PROPERTY(QString summaryPromptRefinement READ summaryPromptRefinement WRITE setSummaryPromptRefinement NOTIFY changed)
  Q_PROPERTY(QString selectedModelId READ selectedModelId WRITE setSelectedModelId NOTIFY changed)
  Q_PROPERTY(bool isCreating READ isCreating NOTIFY changed)
  Q_PROPERTY(bool showError READ showError NOTIFY changed)
  Q_PROPERTY(QString creationError READ creationError NOTIFY changed)
  Q_PROPERTY(bool hasAudioFile READ hasAudioFile NOTIFY changed)
  Q_PROPERTY(QString audioFileName READ audioFileName NOTIFY changed)
  Q_PROPERTY(QString audioDurationText READ audioDurationText NOTIFY changed)
  Q_PROPERTY(QString audioFileSizeText READ audioFileSizeText NOTIFY changed)
  Q_PROPERTY(bool isLoadingAudioInfo READ isLoadingAudioInfo NOTIFY changed)
  Q_PROPERTY(bool isDragTargeted READ isDragTargeted NOTIFY changed)
  Q_PROPERTY(bool llmEnabled READ llmEnabled NOTIFY changed)
  Q_PROPERTY(int wordCount READ wordCount NOTIFY changed)
  Q_PROPERTY(QString wordCountText READ wordCountText NOTIFY changed)
  Q_PROPERTY(bool canCreate READ canCreate NOTIFY changed)
  Q_PROPERTY(bool createEnabled READ createEnabled NOTIFY changed)
  Q_PROPERTY(bool titleToggleEnabled READ titleToggleEnabled NOTIFY changed)
  Q_PROPERTY(bool showsWordHint READ showsWordHint NOTIFY changed)
  // "notice", "options" or "" (nothing).
  Q_PROPERTY(QString aiPart READ aiPart NOTIFY changed)
  Q_PROPERTY(QVariantList availableModels READ availableModels NOTIFY changed)
  Q_PROPERTY(int sheetHeight READ sheetHeight NOTIFY changed)
  Q_PROPERTY(bool usesOwnFileDialog READ usesOwnFileDialog NOTIFY changed)

 public:
  enum class CreationMode { text, audio };
  static constexpr int kWidth = 450, kTextHeight = 530, kAudioHeight = 520;
  static constexpr std::string_view kSupportedExtensions[] = {"wav", "mp3", "m4a", "aac", "aiff", "aif", "caf", "flac"};

  explicit NewSessionSheetModel(QObject* parent = nullptr);
  ~NewSessionSheetModel() override;

  // Set once, by the view that makes the sheet; runs the appear step.
  NewSessionCreator* creator() const { return creator_; }
  void setCreator(NewSessionCreator* creator);

  // ---- pure rules ----
  // Runs of non-white-space characters.
  static int wordCountOf(std::string_view text);
  // "m:ss" below an hour, "h:mm:ss" from it; truncated; NaN and negatives "0:00".
  static QString formatDuration(double seconds);
  // KB, MB, GB in steps of 1,000 ("1.5 MB").
  static QString formatByteCount(std::int64_t bytes);
  static bool isSupportedExtension(std::string_view lowerExtension);
  // Whether a drag carrying these URLs is audio: its first URL is a local
  // file with one of the eight extensions, or one whose name says audio/*.
  static bool isAudioDrag(const QList<QUrl>& urls);

  // ---- state ----
  CreationMode mode() const { return mode_; }
  QString creationMode() const;
  void setCreationMode(const QString& mode);
  void setMode(CreationMode mode);
  QString title() const { return title_; }
  void setTitle(const QString& title);
  QString content() const { return content_; }
  void setContent(const QString& content);
  bool autoGenerateTitle() const { return autoTitle_; }
  void setAutoGenerateTitle(bool on);
  bool autoGenerateSummary() const { return autoSummary_; }
  void setAutoGenerateSummary(bool on);
  bool autoGenerateTags() const { return autoTags_; }
  void setAutoGenerateTags(bool on);
  QString summaryPromptRefinement() const { return refinement_; }
  void setSummaryPromptRefinement(const QString& text);
  QString selectedModelId() const { return modelId_; }
  void setSelectedModelId(const QString& id);
  bool isCreating() const { return creating_; }
  bool showError() const { return showError_; }
  QString creationError() const { return error_; }
  const std::optional<std::filesystem::path>& selectedAudioFile() const { return audioFile_; }
  bool hasAudioFile() const { return audioFile_.has_value(); }
  QString audioFileName() const;
  std::optional<double> audioDuration() const { return duration_; }
  std::optional<std::int64_t> audioFileSize() const { return size_; }
  QString audioDurationText() const;
  QString audioFileSizeText() const;
  bool isLoadingAudioInfo() const { return loading_; }
  bool isDragTargeted() const { return dragTargeted_; }
  bool acceptsAudioSelections() const { return accepts_; }
  bool llmEnabled() const { return llmEnabled_; }
  int wordCount() const { return words_; }
  QString wordCountText() const;
  bool canCreate() const;
  bool createEnabled() const { return canCreate() && !creating_; }
  bool titleToggleEnabled() const;
  bool showsWordHint() const;
  QString aiPart() const;
  QVariantList availableModels() const;
  int sheetHeight() const { return mode_ == CreationMode::text ? kTextHeight : kAudioHeight; }
  bool usesOwnFileDialog() const;
  // The dropped copies this sheet holds, with the names they were dropped as.
  const std::map<std::filesystem::path, std::string>& copies() const { return copies_; }
  // What the user knows the file as: a copy by its dropped name.
  std::string displayName(const std::filesystem::path& file) const;

  // ---- actions ----
  Q_INVOKABLE void createAction();
  // Cancel, the close button, Ctrl+Escape.
  Q_INVOKABLE void dismiss();
  Q_INVOKABLE void clearAudioSelection();
  Q_INVOKABLE void chooseAudioFile();
  // The QML dialog's answer (a file URL).
  Q_INVOKABLE void audioFileChosen(const QUrl& url);
  Q_INVOKABLE void openAISettings();
  // The alert's OK.
  Q_INVOKABLE void acknowledgeError();
  // The drop target: hovering starts and ends, and the drop itself.
  Q_INVOKABLE bool dragEntered(const QList<QUrl>& urls);
  Q_INVOKABLE void dragExited();
  Q_INVOKABLE bool handleDrop(const QList<QUrl>& urls);
  void audioFileSelected(const std::filesystem::path& file);
  void handleAppear();
  void handleDisappear();

 Q_SIGNALS:
  void changed();
  // No chooser was given: the view opens its own dialog.
  void fileDialogRequested();

 private:
  void takeDroppedCopy(const std::filesystem::path& copy, std::string name);
  void applyAudioInfo(const std::filesystem::path& file, std::optional<double> duration);
  void removeTemporaryAudioFile(const std::optional<std::filesystem::path>& file);
  void raise(const QString& message);
  void print(const std::string& line) const;

  QPointer<NewSessionCreator> creator_;
  CreationMode mode_ = CreationMode::text;
  QString title_, content_, refinement_, modelId_, error_;
  int words_ = 0;
  bool autoTitle_ = true, autoSummary_ = true, autoTags_ = true;
  bool creating_ = false, showError_ = false, loading_ = false, dragTargeted_ = false, accepts_ = false;
  bool llmEnabled_ = false;
  std::optional<std::filesystem::path> audioFile_;
  std::optional<double> duration_;
  std::optional<std::int64_t> size_;
  std::map<std::filesystem::path, std::string> copies_;
  std::function<void()> afterAlert_;
  std::shared_ptr<NewSessionCreator::SheetReply> reply_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::popover
