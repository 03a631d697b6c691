/*
 * Lays out a month as Monday-first cells, counts the sessions of each local day, and serves the
 * finished cells as a list model. Both calculations work on local calendar days; the counting
 * turns them into session dates through a range-checked conversion, so a day that does not fit
 * yields no value instead of an overflow. The model computes nothing about sessions itself:
 * setContent replaces everything at once and decides between a full reset and per-row updates, and
 * the other methods read what it stored.
 */
#include "ui/popover/calendar_model.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>

namespace mirel::ui::popover {

std::optional<session::Date> dateOf(const QDateTime& time) {
  if (!time.isValid()) return std::nullopt;
  const auto ms = time.toMSecsSinceEpoch();
  // The range is tested in milliseconds before converting, because the conversion to finer ticks
  // could overflow. With 64-bit nanosecond ticks, the maximum of 9223372036854775807 becomes
  // 9223372036854 ms, and the limit is one less.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(session::Date::duration::max()).count() - 1;
  if (ms > limit || ms < -limit) return std::nullopt;
  return session::Date(std::chrono::milliseconds(ms));
}

QDateTime localTimeOf(session::Date date) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

namespace {

// The start of a local day; nullopt where the instant lies outside what a
// session date can hold.
std::optional<session::Date> startOf(QDate day) {
  // startOfDay gives the first moment that exists on that day, which is later than 00:00 where a
  // clock change skips midnight.
  const QDateTime start = day.startOfDay();
  if (!start.isValid()) return std::nullopt;
  return dateOf(start);
}

}  // namespace

std::vector<std::optional<QDate>> calendarDays(QDate month) {
  std::vector<std::optional<QDate>> days;
  if (!month.isValid()) return days;
  const QDate first(month.year(), month.month(), 1);
  if (!first.isValid()) return days;
  // Monday first whatever the locale: dayOfWeek is 1 for Monday .. 7 for Sunday.
  days.assign(static_cast<std::size_t>(first.dayOfWeek() - 1), std::nullopt);
  // A 31-day month starting on a Wednesday has dayOfWeek 3, so 2 blanks come first; 33 slots are
  // then padded to 35, five rows.
  for (int n = 0; n < first.daysInMonth(); ++n) {
    const QDate day = first.addDays(n);
    if (day.isValid()) days.emplace_back(day);
  }
  while (days.size() % 7 != 0) days.emplace_back(std::nullopt);
  return days;
}

std::vector<int> sessionCountsByDay(const std::vector<session::Session>& sessions, QDate month,
                                    const session::SessionFilter& filter) {
  if (!month.isValid()) return {};
  const QDate first(month.year(), month.month(), 1);
  const int days = first.daysInMonth();
  std::vector<int> counts(static_cast<std::size_t>(days), 0);
  // bounds[k] is the start of day k + 1; bounds[days] the start of the next month.
  std::vector<session::Date> bounds;
  // One bound more than there are days. Each is asked of the calendar rather than found by adding
  // 24 hours, since a day with a clock change is shorter or longer.
  for (int k = 0; k <= days; ++k) {
    const auto start = startOf(first.addDays(k));
    if (!start) return counts;  // a month the clock cannot hold counts nothing
    bounds.push_back(*start);
  }
  std::string scratch;
  for (const auto& s : sessions) {
    // This also guarantees that upper_bound moves past at least the first bound, so the
    // subtraction below cannot wrap.
    if (s.createdAt < bounds.front() || s.createdAt > bounds.back()) continue;
    // Noon on the 3rd finds bounds[3], so k is 2, the index of the 3rd. The start of the next
    // month gives k equal to counts.size(), and just the last day is counted.
    const auto after = std::upper_bound(bounds.begin(), bounds.end(), s.createdAt);
    const auto k = static_cast<std::size_t>(after - bounds.begin()) - 1;
    const bool atMidnight = bounds[k] == s.createdAt;
    if (!filter.matches(s, scratch)) continue;
    if (k < counts.size()) ++counts[k];
    // Both ends of a day's range are included: midnight also ends the day before.
    if (atMidnight && k >= 1) ++counts[k - 1];
  }
  return counts;
}

CalendarModel::CalendarModel(QObject* parent) : QAbstractListModel(parent) {}

int CalendarModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(content_.slots.size());
}

QVariant CalendarModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Slot& slot = content_.slots[static_cast<std::size_t>(index.row())];
  switch (role) {
    case BlankRole: return !slot.date.has_value();
    case Qt::DisplayRole:
    case DayRole: return slot.date ? slot.date->day() : 0;
    case CountRole: return slot.count;
    case TodayRole: return slot.today;
    case SelectedRole: return slot.selected;
    case FutureRole: return slot.future;
    default: return {};
  }
}

QHash<int, QByteArray> CalendarModel::roleNames() const {
  return {{BlankRole, "blank"},     {DayRole, "day"},           {CountRole, "count"},
          {TodayRole, "isToday"},   {SelectedRole, "isSelected"}, {FutureRole, "isFuture"}};
}

int CalendarModel::gridHeight() const {
  // The grid never covers what follows it: six rows get their full height.
  const int needed = rows() * kCellHeight + std::max(0, rows() - 1) * kRowSpacing;
  // Five rows need 5 * 32 + 4 * 4 = 176, so the minimum of 200 applies.
  return std::max(kGridHeight, needed);
}

void CalendarModel::setContent(Content content) {
  const bool sameDays = std::equal(content.slots.begin(), content.slots.end(), content_.slots.begin(),
                                   content_.slots.end(), [](const Slot& a, const Slot& b) { return a.date == b.date; });
  const bool headerSame = content.monthTitle == content_.monthTitle && content.identity == content_.identity &&
                          content.canGoToNextMonth == content_.canGoToNextMonth;
  if (!sameDays) {
    beginResetModel();
    content_ = std::move(content);
    endResetModel();
    Q_EMIT changed();
    return;
  }
  // The new content is in place before any signal goes out, so a view that reads back at once gets
  // new values. Equal dates imply equal lengths, so one index serves both lists.
  const auto old = std::move(content_.slots);
  content_ = std::move(content);
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (!(old[i] == content_.slots[i])) Q_EMIT dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
  }
  if (!headerSame) Q_EMIT changed();
}

}  // namespace mirel::ui::popover
