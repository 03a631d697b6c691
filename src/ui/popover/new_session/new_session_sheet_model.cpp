/*
 * Holds the form state of the new-session sheet and hands a filled form to the creator. A chosen
 * file goes straight to audioFileSelected; a dropped one is first copied on the pool, then enters
 * the same way, and its duration is read on the pool before applyAudioInfo accepts it. copies_
 * maps each dropped copy the sheet owns to its original name, and an entry leaves the map when the
 * copy is deleted or handed to a road. setCreator must come first for drops, settings and creation
 * to work. Late pool results check alive_ and accepts_ or the current file.
 */
#include "ui/popover/new_session/new_session_sheet_model.h"

#include <sys/stat.h>

#include <QFileInfo>
#include <QMimeDatabase>
#include <cmath>
#include <cstdio>

#include "audio/audio_utils.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/settings_keys.h"
#include "text/unicode_text.h"
#include "ui/popover/model_catalogue.h"
#include "ui/shared/settings_opener.h"

namespace mirel::ui::popover {

namespace fs = std::filesystem;

namespace {

QString trimmedQ(const QString& text) {
  return QString::fromStdString(text::trimmed(text.toStdString()));
}

// Gives the extension without its dot, so "Talk.WAV" becomes "wav" and a name without an extension
// gives an empty string.
std::string lowerExtension(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

QString trimmedNumber(double value, int decimals) {
  QString text = QString::number(value, 'f', decimals);
  // Zeros are cut only after a decimal point: "2.50" becomes "2.5" and "3.00" becomes "3", but
  // "100" must stay whole.
  if (text.contains('.')) {
    while (text.endsWith('0')) text.chop(1);
    if (text.endsWith('.')) text.chop(1);
  }
  return text;
}

}  // namespace

NewSessionSheetModel::NewSessionSheetModel(QObject* parent) : QObject(parent) {
  // The handlers capture a bare this. Roads receive only weak pointers to this object, so
  // resetting it in the destructor cuts them off.
  reply_ = std::make_shared<NewSessionCreator::SheetReply>();
  reply_->failed = [this](const std::string& message, std::optional<fs::path> copy, const std::string& name) {
    // Ends the busy state that createAction began; raise below announces the change.
    creating_ = false;
    if (copy) {
      // The copy is taken back only if it is still the selected file. If the selection was cleared
      // or replaced during the import, nothing would use it, so it is deleted.
      if (audioFile_ == copy) {
        copies_[*copy] = name;
      } else if (creator_) {
        creator_->dropFolder().remove(*copy);
      }
    }
    raise(QString::fromStdString(message));
  };
  reply_->alertThenFinish = [this](const std::string& message, std::function<void()> ok) {
    // Kept until acknowledgeError runs it, or the destructor if the sheet goes first.
    afterAlert_ = std::move(ok);
    raise(QString::fromStdString(message));
  };
}

// Order matters: with reply_ expired first, the pending OK at the end still selects the session,
// but finish no longer calls closeSheet, which by then could hit a newer sheet.
NewSessionSheetModel::~NewSessionSheetModel() {
  // Roads still running no longer reach this sheet.
  reply_.reset();
  // A copy already handed to a road is no longer in copies_, so it survives this cleanup.
  handleDisappear();
  // An alert closed with the sheet still ends its road.
  if (auto ok = std::move(afterAlert_)) ok();
}

void NewSessionSheetModel::setCreator(NewSessionCreator* creator) {
  // Only the first creator counts; a later one is ignored, so the catalogue is not connected
  // twice.
  if (creator_ || !creator) return;
  creator_ = creator;
  if (auto* catalogue = creator_->dependencies().catalogue)
    connections_.emplace_back(catalogue->changed.connect([this] { Q_EMIT changed(); }));
  handleAppear();
}

// ---- pure rules ----

int NewSessionSheetModel::wordCountOf(std::string_view text) { return static_cast<int>(text::wordCount(text)); }

// Fractions are cut, not rounded: 59.9 gives "0:59", 75 gives "1:15" and 3725 gives "1:02:05".
QString NewSessionSheetModel::formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // The cap keeps the conversion within the range of a 64-bit integer, beyond which it would be
  // undefined.
  const auto total = static_cast<std::int64_t>(std::min(seconds, 9.0e15));
  const auto minutes = (total % 3600) / 60, secs = total % 60;
  char out[64];
  if (total < 3600) {
    std::snprintf(out, sizeof out, "%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(secs));
  } else {
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(minutes), static_cast<long long>(secs));
  }
  return QString::fromLatin1(out);
}

// Uses decimal units, with limits placed where rounding would reach 1000 of the smaller one:
// 999,499 bytes give "999 KB", while 999,500 give "1 MB" instead of "1000 KB". In the same way
// 999,950,000 gives "1 GB". Negative counts are treated as 0.
QString NewSessionSheetModel::formatByteCount(std::int64_t bytes) {
  const double value = static_cast<double>(std::max<std::int64_t>(bytes, 0));
  if (value < 999'500) return trimmedNumber(std::round(value / 1e3), 0) + " KB";
  if (value < 999'950'000) return trimmedNumber(value / 1e6, 1) + " MB";
  return trimmedNumber(value / 1e9, 2) + " GB";
}

bool NewSessionSheetModel::isSupportedExtension(std::string_view lowerExtension) {
  for (auto ext : kSupportedExtensions)
    if (ext == lowerExtension) return true;
  return false;
}

// Only the first URL decides. This is wider than the supported list, since any audio type known by
// its extension passes; handleDrop can then name the unsupported format instead of ignoring the
// drop.
bool NewSessionSheetModel::isAudioDrag(const QList<QUrl>& urls) {
  if (urls.isEmpty() || !urls.front().isLocalFile()) return false;
  const QString path = urls.front().toLocalFile();
  if (isSupportedExtension(lowerExtension(path.toStdString()))) return true;
  // By name only: reading a FIFO or a device to sniff it would block.
  const auto type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
  return type.name().startsWith(QLatin1String("audio/"));
}

// ---- state ----

QString NewSessionSheetModel::creationMode() const {
  return mode_ == CreationMode::text ? QStringLiteral("Text") : QStringLiteral("Audio");
}

// Any other string leaves the mode as it is.
void NewSessionSheetModel::setCreationMode(const QString& mode) {
  if (mode == QLatin1String("Text")) setMode(CreationMode::text);
  if (mode == QLatin1String("Audio")) setMode(CreationMode::audio);
}

// Like the setters below, it stays silent when the value is unchanged, which keeps a two-way
// binding from looping.
void NewSessionSheetModel::setMode(CreationMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  Q_EMIT changed();
}

void NewSessionSheetModel::setTitle(const QString& title) {
  if (title == title_) return;
  title_ = title;
  Q_EMIT changed();
}

void NewSessionSheetModel::setContent(const QString& content) {
  if (content == content_) return;
  content_ = content;
  // Counted once per edit, so the word label and the hint read a stored number instead of scanning
  // the text again.
  words_ = wordCountOf(content_.toStdString());
  Q_EMIT changed();
}

void NewSessionSheetModel::setAutoGenerateTitle(bool on) {
  if (on == autoTitle_) return;
  autoTitle_ = on;
  Q_EMIT changed();
}

void NewSessionSheetModel::setAutoGenerateSummary(bool on) {
  if (on == autoSummary_) return;
  autoSummary_ = on;
  Q_EMIT changed();
}

void NewSessionSheetModel::setAutoGenerateTags(bool on) {
  if (on == autoTags_) return;
  autoTags_ = on;
  Q_EMIT changed();
}

void NewSessionSheetModel::setSummaryPromptRefinement(const QString& text) {
  if (text == refinement_) return;
  refinement_ = text;
  Q_EMIT changed();
}

void NewSessionSheetModel::setSelectedModelId(const QString& id) {
  if (id == modelId_) return;
  modelId_ = id;
  Q_EMIT changed();
}

QString NewSessionSheetModel::audioFileName() const {
  return audioFile_ ? QString::fromStdString(displayName(*audioFile_)) : QString();
}

// A dropped copy has a generated file name, so its original name is looked up; a chosen file is
// not in the map and shows its own.
std::string NewSessionSheetModel::displayName(const fs::path& file) const {
  auto it = copies_.find(file);
  return it != copies_.end() ? it->second : file.filename().string();
}

QString NewSessionSheetModel::audioDurationText() const { return duration_ ? formatDuration(*duration_) : QString(); }

QString NewSessionSheetModel::audioFileSizeText() const { return size_ ? formatByteCount(*size_) : QString(); }

QString NewSessionSheetModel::wordCountText() const { return QStringLiteral("%1 words").arg(words_); }

bool NewSessionSheetModel::canCreate() const {
  // While the duration is being read the file may still turn out to be unreadable, so creation
  // waits for it.
  if (mode_ == CreationMode::audio) return audioFile_.has_value() && !loading_;
  // Text made of white space alone does not count as content.
  return !trimmedQ(content_).isEmpty();
}

bool NewSessionSheetModel::titleToggleEnabled() const { return trimmedQ(title_).isEmpty(); }

bool NewSessionSheetModel::showsWordHint() const {
  // Uses the creator's own limit, so the hint disappears at 50 words, exactly when generation
  // becomes possible.
  return mode_ == CreationMode::text && words_ < NewSessionCreator::kMinimumWords;
}

// Chooses the AI section: a notice while the language model is off, nothing for audio without a
// model because there will be no transcript to work on, and the options otherwise.
QString NewSessionSheetModel::aiPart() const {
  if (!llmEnabled_) return QStringLiteral("notice");
  if (mode_ == CreationMode::audio && modelId_.isEmpty()) return QString();
  return QStringLiteral("options");
}

QVariantList NewSessionSheetModel::availableModels() const {
  QVariantList rows;
  // This row is present even without a catalogue; its empty id is what createAudioSession takes as
  // no transcription.
  rows.append(QVariantMap{{QStringLiteral("id"), QString()}, {QStringLiteral("label"), QStringLiteral("Don't transcribe")}});
  if (!creator_ || !creator_->dependencies().catalogue) return rows;
  for (const auto& row : creator_->dependencies().catalogue->downloadedModels()) {
    // The catalogue's entry without transcription is skipped, as the first row already covers that
    // choice.
    if (!row.transcribes) continue;
    QString label = QString::fromStdString(row.name);
    if (!row.sizeHint.empty()) label += QStringLiteral(" (%1)").arg(QString::fromStdString(row.sizeHint));
    rows.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(row.id)}, {QStringLiteral("label"), label}});
  }
  return rows;
}

bool NewSessionSheetModel::usesOwnFileDialog() const {
  return !creator_ || !creator_->dependencies().services.chooser;
}

// ---- actions ----

void NewSessionSheetModel::createAction() {
  if (!creator_ || !createEnabled()) return;
  creating_ = true;
  Q_EMIT changed();
  // Weak, so a running road cannot keep the handlers alive beyond the sheet.
  std::weak_ptr<NewSessionCreator::SheetReply> reply = reply_;
  if (mode_ == CreationMode::audio) {
    NewSessionCreator::AudioRequest request;
    request.title = title_.toStdString();
    request.instructions = refinement_.toStdString();
    request.modelId = modelId_.toStdString();
    request.file = *audioFile_;
    // Read before the erase below, which drops the original name from the map.
    request.displayName = displayName(*audioFile_);
    // The road reads the copy after this sheet may have gone: it is the road's now.
    request.ownsCopy = copies_.erase(*audioFile_) > 0;
    creator_->createAudioSession(std::move(request), reply);
  } else {
    NewSessionCreator::TextRequest request;
    request.title = title_.toStdString();
    request.content = content_.toStdString();
    request.instructions = refinement_.toStdString();
    request.autoGenerateTitle = autoTitle_;
    request.autoGenerateSummary = autoSummary_;
    request.autoGenerateTags = autoTags_;
    request.llmEnabled = llmEnabled_;
    creator_->createTextSession(std::move(request), reply);
  }
}

void NewSessionSheetModel::dismiss() {
  if (creator_ && creator_->dependencies().closeSheet) creator_->dependencies().closeSheet();
}

void NewSessionSheetModel::clearAudioSelection() {
  // Must come before the reset, because the file is passed by reference to audioFile_ itself.
  removeTemporaryAudioFile(audioFile_);
  audioFile_.reset();
  duration_.reset();
  size_.reset();
  // A duration read may still be running; its result no longer matches audioFile_ and is ignored
  // by applyAudioInfo.
  loading_ = false;
  Q_EMIT changed();
}

void NewSessionSheetModel::chooseAudioFile() {
  auto* chooser = creator_ ? creator_->dependencies().services.chooser : nullptr;
  if (!chooser) {
    Q_EMIT fileDialogRequested();
    return;
  }
  std::weak_ptr<int> alive = alive_;
  chooser->chooseAudioFile([this, alive](std::optional<fs::path> file) {
    // The chooser can answer after the sheet has gone or stopped accepting files, and nullopt
    // means it was cancelled.
    if (alive.lock() && file && accepts_) audioFileSelected(*file);
  });
}

void NewSessionSheetModel::audioFileChosen(const QUrl& url) {
  if (!url.isLocalFile() || !accepts_) return;
  audioFileSelected(fs::path(url.toLocalFile().toStdString()));
}

void NewSessionSheetModel::openAISettings() {
  if (creator_ && creator_->dependencies().settingsOpener) creator_->dependencies().settingsOpener->open("ai");
}

void NewSessionSheetModel::acknowledgeError() {
  showError_ = false;
  Q_EMIT changed();
  // Moved out and cleared before the call, so it runs once. It may close the sheet, so nothing of
  // this object is used afterwards.
  if (auto ok = std::move(afterAlert_)) {
    afterAlert_ = nullptr;
    ok();
  }
}

bool NewSessionSheetModel::dragEntered(const QList<QUrl>& urls) {
  const bool audio = isAudioDrag(urls);
  // Signals only when the highlight changes, while the return value answers each call.
  if (audio != dragTargeted_) {
    dragTargeted_ = audio;
    Q_EMIT changed();
  }
  return audio;
}

void NewSessionSheetModel::dragExited() {
  if (!dragTargeted_) return;
  dragTargeted_ = false;
  Q_EMIT changed();
}

// Returns whether the drop was taken, not whether it succeeded: an unsupported format or a copy
// that fails later is reported by an alert.
bool NewSessionSheetModel::handleDrop(const QList<QUrl>& urls) {
  // A drop also ends the drag, so the highlight is cleared on every path.
  dragExited();
  if (urls.isEmpty()) {
    print("[NewSessionSheet] Drop rejected: no providers");
    return false;
  }
  // The first dropped item only.
  const QUrl& url = urls.front();
  print("[NewSessionSheet] Drop provider types: [\"text/uri-list\"]");
  if (!creator_ || !isAudioDrag({url})) {
    print("[NewSessionSheet] Drop rejected: no matching audio type in provider");
    return false;
  }
  const fs::path source(url.toLocalFile().toStdString());
  const std::string ext = lowerExtension(source);
  // Reached by files that passed as audio through their MIME type but whose extension is not in
  // the supported list.
  if (!isSupportedExtension(ext)) {
    print("[NewSessionSheet] Drop rejected: unsupported extension ." + ext);
    raise(QStringLiteral("Unsupported audio format \".%1\". Supported formats: WAV, MP3, M4A, AAC, AIFF, CAF, FLAC.")
              .arg(QString::fromStdString(ext)));
    return true;
  }
  auto copy = creator_->dependencies().services.copyDrop;
  if (!copy) {
    // The folder object is captured by value because the copy runs on the pool, possibly after the
    // creator has gone.
    copy = [folder = creator_->dropFolder()](const fs::path& from, const std::string& extension) {
      return folder.copyIn(from, extension);
    };
  }
  auto task = creator_->pool().submit([copy, source, ext] { return copy(source, ext); });
  auto& queue = creator_->dependencies().mainQueue ? *creator_->dependencies().mainQueue : base::MainQueue::shared();
  std::weak_ptr<int> alive = alive_;
  // Also carries its own folder object, so that a copy finished too late can be deleted without
  // this sheet or the creator.
  task.then(queue, [this, alive, folder = creator_->dropFolder(), source](base::TaskResult<fs::path> result) {
    std::optional<fs::path> copied;
    std::string error;
    try {
      copied = result.get();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "Unknown error";
    }
    if (!alive.lock()) {
      // The sheet has gone: nothing takes the copy.
      if (copied) folder.remove(*copied);
      return;
    }
    if (!copied) {
      print("[NewSessionSheet] Drop failed to copy temp file: " + error);
      raise(QStringLiteral("Could not use the dropped file \"%1\": %2")
                .arg(QString::fromStdString(source.filename().string()), QString::fromStdString(error)));
      return;
    }
    // The sheet object can still exist after handleDisappear; the copy is then deleted rather than
    // selected.
    if (accepts_) {
      takeDroppedCopy(*copied, source.filename().string());
    } else {
      folder.remove(*copied);
    }
  });
  return true;
}

void NewSessionSheetModel::takeDroppedCopy(const fs::path& copy, std::string name) {
  // Registered before selection, so audioFileSelected already finds the original name and can
  // delete the copy if it proves unreadable.
  copies_[copy] = std::move(name);
  audioFileSelected(copy);
}

void NewSessionSheetModel::audioFileSelected(const fs::path& file) {
  // Looked up once at the start, because erasing the entry below would leave only the generated
  // name for the message.
  const std::string name = displayName(file);
  print("[NewSessionSheet] Audio file selected: " + name);
  setMode(CreationMode::audio);
  // Only a regular file is read: a FIFO or a device would block the reader.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    print("[NewSessionSheet] Failed to read audio file: " + name);
    // Deletes only a file that was registered as a copy; the previous selection stays in place.
    if (copies_.erase(file) && creator_) creator_->dropFolder().remove(file);
    raise(QStringLiteral("Could not read \"%1\". The file may be corrupted or in an unsupported format.")
              .arg(QString::fromStdString(name)));
    return;
  }
  // Selecting the same file again must not delete it, so the old copy goes only when the file
  // differs.
  if (audioFile_ != file) removeTemporaryAudioFile(audioFile_);
  audioFile_ = file;
  // The old duration is dropped at once so that it is never shown beside the new file; the size is
  // already known from stat.
  duration_.reset();
  size_ = static_cast<std::int64_t>(st.st_size);
  loading_ = true;
  Q_EMIT changed();
  if (!creator_) return;
  auto read = creator_->dependencies().services.readDuration;
  if (!read) read = [](const fs::path& f) { return audio::AudioUtils::audioFileDuration(f); };
  auto task = creator_->pool().submit([read, file] { return read(file); });
  auto& queue = creator_->dependencies().mainQueue ? *creator_->dependencies().mainQueue : base::MainQueue::shared();
  std::weak_ptr<int> alive = alive_;
  task.then(queue, [this, alive, file](base::TaskResult<std::optional<double>> result) {
    if (!alive.lock()) return;
    std::optional<double> duration;
    // A reader that throws is treated like one that returns nothing: duration stays empty and
    // applyAudioInfo raises the alert.
    try {
      duration = result.get();
    } catch (...) {
    }
    applyAudioInfo(file, duration);
  });
}

void NewSessionSheetModel::applyAudioInfo(const fs::path& file, std::optional<double> duration) {
  const std::string name = displayName(file);
  // If A is selected and then B before A has been read, A's late result stops here, and loading_
  // stays set until B's own result arrives.
  if (!audioFile_ || *audioFile_ != file) {
    print("[NewSessionSheet] Ignoring stale audio info for " + name);
    return;
  }
  loading_ = false;
  if (!duration) {
    print("[NewSessionSheet] Failed to read audio file: " + name);
    // The name was taken before clearAudioSelection, which removes the copy's entry. Clearing
    // leaves the alert just raised untouched.
    raise(QStringLiteral("Could not read \"%1\". The file may be corrupted or in an unsupported format.")
              .arg(QString::fromStdString(name)));
    clearAudioSelection();
    return;
  }
  duration_ = duration;
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.1f", *duration);
  print("[NewSessionSheet] Audio info loaded: " + std::string(seconds) + "s");
  Q_EMIT changed();
}

void NewSessionSheetModel::removeTemporaryAudioFile(const std::optional<fs::path>& file) {
  // Only copies this sheet made; a chosen file is never deleted.
  if (!file || !copies_.erase(*file)) return;
  if (creator_) creator_->dropFolder().remove(*file);
}

void NewSessionSheetModel::handleAppear() {
  // Opens the gate for files arriving from the chooser, the dialog or a finished drop;
  // handleDisappear closes it.
  accepts_ = true;
  if (creator_ && creator_->dependencies().settings)
    llmEnabled_ = creator_->dependencies().settings->boolean(common::keys::llmEnabled);
  if (creator_) creator_->sheetOpened();
  Q_EMIT changed();
}

void NewSessionSheetModel::handleDisappear() {
  // Closed before the cleanup, so a drop copy that finishes later is deleted instead of being
  // added again.
  accepts_ = false;
  removeTemporaryAudioFile(audioFile_);
  // Copies of earlier selections that are still held go too.
  std::vector<fs::path> held;
  // Paths are gathered first because removeTemporaryAudioFile erases from copies_, which would
  // break the loop over it.
  for (const auto& [copy, name] : copies_) held.push_back(copy);
  for (const auto& copy : held) removeTemporaryAudioFile(copy);
}

// The single change signal also publishes whatever the caller changed just before, such as
// creating_ or loading_. A newer message replaces one still showing.
void NewSessionSheetModel::raise(const QString& message) {
  error_ = message;
  showError_ = true;
  Q_EMIT changed();
}

void NewSessionSheetModel::print(const std::string& line) const {
  // Uses the creator's output, which may be redirected through printLine; standard output serves
  // until a creator is set.
  if (creator_) {
    creator_->print(line);
  } else {
    std::fputs((line + "\n").c_str(), stdout);
  }
}

}  // namespace mirel::ui::popover
