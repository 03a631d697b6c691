/*
 * Answers the filter bar, the day list's headings, the deletion questions and the month calendar
 * from two inputs, the session store and the popover's view model. A store change marks the tag
 * and speaker sets stale and queues one refresh(), which rereads them, while a view change
 * rebuilds from the sets already held. Both paths end in the chips, the calendar and changed().
 * User actions mostly write to the view model or the store and let these paths bring the result
 * back. Deletions take two steps: a request stores what is to go, then a confirm or cancel clears
 * it.
 */
#include "ui/popover/session_browser.h"

#include <QLocale>

#include "base/logging.h"
#include "common/constants.h"
#include "common/hotkey_names.h"
#include "common/settings_keys.h"
#include "base/settings_store.h"
#include "session/session_store.h"
#include "text/unicode_text.h"
#include "transcription/transcription_service.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/shared/settings_opener.h"

namespace mirel::ui::popover {

namespace {

// The set hands its items over sorted, so one selection gives one string whatever the order of
// clicks: choosing "b" and then "a" still gives "ab".
std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item;
  return out;
}

// Reduces a day to its month so that months compare with ==: 17 May and 3 May both become 1 May.
// An invalid date stays invalid.
QDate firstOfMonth(QDate day) { return day.isValid() ? QDate(day.year(), day.month(), 1) : QDate(); }

}  // namespace

SessionBrowser::SessionBrowser(MenuBarViewModel& view, Dependencies dependencies, QObject* parent)
    : QObject(parent), view_(view), d_(std::move(dependencies)) {
  // Subscribes before the first read below, so a change that comes later is followed.
  connections_.emplace_back(d_.store->sessionsChanged.connect([this] { storeChanged(); }));
  connect(&view_, &MenuBarViewModel::changed, this, &SessionBrowser::viewChanged);
  // The desktop may register the recording key under another chord after launch.
  if (d_.settings && d_.mainQueue) {
    // A queued task can outlive this object. It holds only a weak pointer to alive_, which expires
    // with the browser, and so does nothing when it runs too late.
    std::weak_ptr<int> alive = alive_;
    settingsObserver_ = d_.settings->addObserver([this, alive, queue = d_.mainQueue](const std::string& key) {
      if (key != common::keys::hotkeyDisplay) return;
      // The observer only queues the signal, so recordHintChanged is emitted from the main queue
      // whichever way the setting was written.
      queue->post([this, alive] {
        if (alive.lock()) Q_EMIT recordHintChanged();
      });
    });
  }
  // Forces the first refresh() to read the store, which it otherwise does only after a change.
  storeDirty_ = true;
  refresh();
}

SessionBrowser::~SessionBrowser() {
  // An id of 0 means no observer was added, because settings or the main queue was absent.
  if (settingsObserver_) d_.settings->removeObserver(settingsObserver_);
}

// ---------------------------------------------------------------- reading

QString SessionBrowser::recordHint() const {
  std::optional<std::string> stored;
  if (d_.settings) stored = d_.settings->string(common::keys::hotkeyDisplay);
  // An empty stored chord counts as none, so the hint falls back to the default key instead of
  // naming nothing.
  const std::string chord = stored && !stored->empty() ? *stored : std::string(common::kRecordingHotkey);
  return QStringLiteral("Press %1 to record").arg(QString::fromStdString(common::hotkeyDisplayName(chord)));
}

bool SessionBrowser::showsTagRow() const { return !allTags_.empty() || !view_.filterTags().empty(); }
bool SessionBrowser::showsSpeakerRow() const { return !allSpeakers_.empty() || !view_.filterSpeakers().empty(); }
bool SessionBrowser::hasTagSelection() const { return !view_.filterTags().empty(); }
bool SessionBrowser::hasSpeakerSelection() const { return !view_.filterSpeakers().empty(); }

QString SessionBrowser::resultsText() const {
  const int n = view_.filteredSessions()->count();
  return QStringLiteral("%1 result%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

QString SessionBrowser::dayTitle() const { return view_.selectedDayText(); }

bool SessionBrowser::canGoToNextDay() const {
  // Compares local calendar days, not instants. With yesterday 23:50 selected and the time now
  // 00:10 the answer is true; with today 09:00 selected at 17:00 it is false.
  return localTimeOf(view_.selectedDate()).date() < localTimeOf(now()).date();
}

QString SessionBrowser::emptySymbol() const {
  return view_.isFilterActive() ? QStringLiteral("magnifyingglass") : QStringLiteral("waveform");
}

QString SessionBrowser::emptyTitle() const {
  return view_.isFilterActive() ? QStringLiteral("No matching sessions") : QStringLiteral("No sessions for this day");
}

// The order of the tests matters: an active filter explains an empty list first, whatever the day.
// Without one, a day that has no next day to go to invites a recording, and an earlier day only
// states that there was none.
QString SessionBrowser::emptySubtitle() const {
  if (view_.isFilterActive()) return QStringLiteral("Try a different search term or clear filters");
  if (!canGoToNextDay()) return QStringLiteral("Start recording to create your first session");
  return QStringLiteral("No recordings were made on this day");
}

// Both sets go in sorted, so the identity stays equal until the query or a selection really
// differs.
QString SessionBrowser::listIdentity() const {
  return QString::fromStdString("sessions-" + view_.query() + "-" + joined(view_.filterTags()) + "-" +
                                joined(view_.filterSpeakers()));
}

// An empty string means that no chip is hovered. Only the chips depend on the hover, so the
// calendar is left alone, and a repeated value returns early without a rebuild.
void SessionBrowser::setHoveredTag(const QString& tag) {
  std::optional<std::string> hovered;
  if (!tag.isEmpty()) hovered = tag.toStdString();
  if (hovered == hoveredTag_) return;
  hoveredTag_ = std::move(hovered);
  rebuildChips();
  Q_EMIT changed();
}

QString SessionBrowser::deleteTagMessage() const {
  if (!tagToDelete_ || tagToDelete_->empty()) return {};
  return QStringLiteral("This will remove the tag \"%1\" from all sessions. This cannot be undone.")
      .arg(QString::fromStdString(*tagToDelete_));
}

QString SessionBrowser::deleteSessionMessage() const {
  if (!sessionToDelete_) return {};
  return QStringLiteral("\"%1\" and its audio, videos and screenshots will be deleted. This cannot be undone.")
      .arg(QString::fromStdString(sessionToDeleteName_));
}

void SessionBrowser::setShowNewSessionSheet(bool show) {
  if (show == showNewSessionSheet_) return;
  showNewSessionSheet_ = show;
  Q_EMIT changed();
}

// ---------------------------------------------------------------- filter bar

void SessionBrowser::toggleTagFilter(const QString& tag) {
  auto tags = view_.filterTags();
  const std::string t = tag.toStdString();
  // erase returns 0 when the tag was not selected, and only then is it inserted. With {a, b}
  // selected, toggling b leaves {a} and toggling c gives {a, b, c}. The change is made on a copy
  // and handed back through the setter.
  if (!tags.erase(t)) tags.insert(t);
  view_.setFilterTags(std::move(tags));
}

void SessionBrowser::clearTagFilter() { view_.setFilterTags({}); }

void SessionBrowser::toggleSpeakerFilter(const QString& name) {
  auto speakers = view_.filterSpeakers();
  const std::string n = name.toStdString();
  if (!speakers.erase(n)) speakers.insert(n);
  view_.setFilterSpeakers(std::move(speakers));
}

void SessionBrowser::clearSpeakerFilter() { view_.setFilterSpeakers({}); }

void SessionBrowser::requestTagDeletion(const QString& tag) {
  tagToDelete_ = tag.toStdString();
  showDeleteTag_ = true;
  Q_EMIT changed();
}

void SessionBrowser::cancelTagDeletion() {
  tagToDelete_.reset();
  showDeleteTag_ = false;
  Q_EMIT changed();
}

void SessionBrowser::deleteTagFromAllSessions() {
  // Moving from an optional leaves it engaged with a moved-from string, so the reset below is what
  // really ends the request. A call without a pending tag changes no session.
  const auto tag = std::move(tagToDelete_);
  tagToDelete_.reset();
  showDeleteTag_ = false;
  if (tag) {
    // The carriers must be gathered before the removal, since afterwards no session shows that it
    // had the tag.
    std::vector<base::Uuid> carriers;
    for (const auto& s : d_.store->sessions()) {
      if (s.tags.contains(*tag)) carriers.push_back(s.id);
    }
    d_.store->removeTagFromAllSessions(*tag);
    // A tags result still out for one of them must not bring the tag back.
    for (const auto& id : carriers) view_.aiTasks()->userEdited(id, AiField::tags);
    auto tags = view_.filterTags();
    // Drops the deleted tag from the filter too, or the list would go on asking for a tag that no
    // session has. The setter is called only if the tag was selected.
    if (tags.erase(*tag)) view_.setFilterTags(std::move(tags));
  }
  Q_EMIT changed();
}

void SessionBrowser::openTagManager() { openSettingsTab("tags", common::Constants::openTagManagerSettings); }

void SessionBrowser::openVoiceProfileSettings() {
  openSettingsTab("voiceProfiles", common::Constants::openVoiceProfilesSettings);
}

void SessionBrowser::openSettingsTab(const std::string& tab, std::string_view notification) {
  // The tab is set before the notification and before open(), so the opener already knows it when
  // the window is asked for. The opener and the bus are each optional.
  if (d_.settingsOpener) d_.settingsOpener->setPendingTab(tab);
  if (d_.bus) d_.bus->post(notification);
  if (d_.settingsOpener) d_.settingsOpener->open();
}

// ---------------------------------------------------------------- deleting a session

void SessionBrowser::requestSessionDeletion(int row) {
  const auto* list = view_.filteredSessions();
  if (row < 0 || row >= list->count()) return;
  const auto& s = list->sessions()[static_cast<std::size_t>(row)];
  // Keeps the id and a shortened name, not the row, because the list may change while the question
  // is shown.
  sessionToDelete_ = s.id;
  sessionToDeleteName_ = text::shortened(s.name, SessionListModel::kMaxListedNameCharacters);
  // Callbacks left from an earlier request must not run for this session.
  beforeDeletion_ = afterDeletion_ = nullptr;
  base::Logger("MenuBarView").debug("Asking before deleting session %s", s.id.toString());
  Q_EMIT changed();
}

// Does nothing when the text is no valid id or the store cannot load the session, so no question
// appears without a name to show.
void SessionBrowser::requestSessionDeletionById(const QString& id) {
  const auto uuid = base::Uuid::parse(id.toStdString());
  if (!uuid) return;
  const auto s = d_.store->loadSession(*uuid);
  if (!s) return;
  sessionToDelete_ = s->id;
  sessionToDeleteName_ = text::shortened(s->name, SessionListModel::kMaxListedNameCharacters);
  beforeDeletion_ = afterDeletion_ = nullptr;
  base::Logger("MenuBarView").debug("Asking before deleting session %s", s->id.toString());
  Q_EMIT changed();
}

// Takes id and name as given, without a store lookup. A new request replaces a pending one
// together with its callbacks.
void SessionBrowser::requestSessionDeletion(const base::Uuid& id, const std::string& name,
                                            std::function<void()> before, std::function<void()> after) {
  beforeDeletion_ = std::move(before);
  sessionToDelete_ = id;
  sessionToDeleteName_ = text::shortened(name, SessionListModel::kMaxListedNameCharacters);
  afterDeletion_ = std::move(after);
  base::Logger("MenuBarView").debug("Asking before deleting session %s", id.toString());
  Q_EMIT changed();
}

void SessionBrowser::cancelSessionDeletion() {
  sessionToDelete_.reset();
  sessionToDeleteName_.clear();
  beforeDeletion_ = afterDeletion_ = nullptr;
  Q_EMIT changed();
}

void SessionBrowser::confirmSessionDeletion() {
  if (!sessionToDelete_) return;
  const base::Uuid id = *sessionToDelete_;
  // The request is cleared and its callbacks moved to locals before any of them runs. A callback
  // may therefore start a new request without having it wiped here, and a second confirm finds
  // nothing to delete.
  sessionToDelete_.reset();
  sessionToDeleteName_.clear();
  auto before = std::move(beforeDeletion_), after = std::move(afterDeletion_);
  beforeDeletion_ = afterDeletion_ = nullptr;
  if (before) before();
  // Cancels only if the running job belongs to this session; a job on another one goes on.
  if (d_.transcription && d_.transcription->isTranscribing(id)) d_.transcription->cancelTranscription();
  d_.store->deleteSession(id);
  if (after) after();
  Q_EMIT changed();
}

// ---------------------------------------------------------------- calendar

void SessionBrowser::goToPreviousMonth() {
  // addMonths keeps the day within the target month, so 31 March goes back to the last day of
  // February and never skips it.
  const auto month = dateOf(localTimeOf(view_.displayedMonth()).addMonths(-1));
  if (month) view_.setDisplayedMonth(*month);
}

void SessionBrowser::goToNextMonth() {
  const QDate shown = firstOfMonth(localTimeOf(view_.displayedMonth()).date());
  // Both sides are cut to the first of the month, so the day within the displayed month has no
  // influence.
  if (shown == firstOfMonth(localTimeOf(now()).date())) return;  // never past this month
  const auto month = dateOf(localTimeOf(view_.displayedMonth()).addMonths(1));
  if (month) view_.setDisplayedMonth(*month);
}

void SessionBrowser::selectCalendarDay(int slot) {
  const auto& slots = calendar_.slots();
  if (slot < 0 || slot >= static_cast<int>(slots.size())) return;
  const auto& chosen = slots[static_cast<std::size_t>(slot)];
  // Slots without a date are the grid's blanks. These and days still to come cannot be chosen.
  if (!chosen.date || chosen.future) return;
  const auto day = dateOf(chosen.date->startOfDay());
  if (!day) return;
  // The displayed month follows the chosen day, and the switch to the list comes last, once the
  // day is set.
  view_.setDisplayedMonth(*day);
  view_.setSelectedDate(*day);
  view_.setSessionViewMode(SessionViewMode::list);
}

// ---------------------------------------------------------------- following the store and the view

void SessionBrowser::storeChanged() {
  // Set even when a refresh is already queued, so that refresh reads the latest state. Without a
  // main queue the flag just waits for a direct refresh() call.
  storeDirty_ = true;
  if (refreshPosted_ || !d_.mainQueue) return;
  // A bulk change (a tag removed everywhere) fires once per session: count once.
  refreshPosted_ = true;
  std::weak_ptr<int> alive = alive_;
  d_.mainQueue->post([this, alive] {
    if (!alive.lock()) return;
    // Cleared before refresh(), so a store change arriving during it can queue another.
    refreshPosted_ = false;
    refresh();
  });
}

void SessionBrowser::refresh() {
  if (storeDirty_) {
    allTags_ = d_.store->allTags();
    allSpeakers_ = d_.store->allSpeakerNames();
    // The calendar key does not cover the store's contents. Without this reset, an unchanged key
    // would keep the old counts.
    countedFor_.reset();
    storeDirty_ = false;
  }
  rebuildChips();
  updateCalendar();
  Q_EMIT changed();
}

void SessionBrowser::viewChanged() {
  rebuildChips();
  updateCalendar();
  Q_EMIT changed();
}

void SessionBrowser::updateCalendar() {
  // Counted only while shown: typing in list mode pays for the list alone.
  if (view_.sessionViewMode() != SessionViewMode::calendar) return;
  // An empty countedFor_ differs from any key, so it forces a count.
  if (calendarKey() != countedFor_) rebuildCalendar();
}

void SessionBrowser::rebuildChips() {
  tagChips_.set(allTags_, view_.filterTags(), hoveredTag_);
  speakerChips_.set(allSpeakers_, view_.filterSpeakers(), std::nullopt);
}

// Times are cut to days and the month to its first day, so moving within a day does not trigger a
// count. Today is part of the key, so the first update after midnight counts again and moves the
// today mark.
SessionBrowser::CalendarKey SessionBrowser::calendarKey() const {
  return {view_.query(),
          view_.filterTags(),
          view_.filterSpeakers(),
          firstOfMonth(localTimeOf(view_.displayedMonth()).date()),
          localTimeOf(view_.selectedDate()).date(),
          localTimeOf(now()).date()};
}

void SessionBrowser::rebuildCalendar() {
  const CalendarKey key = calendarKey();
  const auto& [query, tags, speakers, month, selected, today] = key;
  const session::SessionFilter filter(query, tags, speakers);
  const auto counts = sessionCountsByDay(d_.store->sessions(), month, filter);
  const QDateTime present = localTimeOf(now());

  CalendarModel::Content content;
  for (const auto& day : calendarDays(month)) {
    CalendarModel::Slot slot;
    slot.date = day;
    if (day) {
      const auto index = static_cast<std::size_t>(day->day() - 1);
      // Counts are indexed from zero by day of the month: the 15th reads counts[14]. A day beyond
      // the end counts as 0.
      slot.count = index < counts.size() ? counts[index] : 0;
      slot.today = *day == today;
      slot.selected = *day == selected;
      // Today has already started, so it is not future and stays selectable; tomorrow starts after
      // the present moment and is.
      slot.future = day->startOfDay() > present;
    }
    content.slots.push_back(slot);
  }
  const QLocale locale;
  content.monthTitle = locale.toString(month, QStringLiteral("MMMM yyyy"));
  content.canGoToNextMonth = month != firstOfMonth(today);
  content.identity = QString::fromStdString("calendar-" + query + "-" + joined(tags));
  calendar_.setContent(std::move(content));
  // Stored last, so the key describes the content just handed to the calendar.
  countedFor_ = key;
}

session::Date SessionBrowser::now() const { return d_.now ? d_.now() : std::chrono::system_clock::now(); }

}  // namespace mirel::ui::popover
