#pragma once
// The month calendar: Monday-first slots of one month (blanks before the 1st
// and after the last day up to whole weeks), each day with how many sessions
// passing the browser's filters were created on it. The browser fills it
// once per change of the store, the month or the filters; drawing only reads.
#include <QAbstractListModel>
#include <QDate>
#include <QDateTime>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <vector>

#include "session/session.h"
#include "session/session_filter.h"

namespace mirel::ui::popover {

// A local date and time as a session date; nullopt when invalid or outside
// what a session date can hold.
std::optional<session::Date> dateOf(const QDateTime& time);
QDateTime localTimeOf(session::Date date);

// Slots of the month holding `month`: nullopt for a blank. Empty for an
// invalid date. A month has 4, 5 or 6 rows of seven.
std::vector<std::optional<QDate>> calendarDays(QDate month);

// For each day of the month holding `month` (index 0 is the 1st), the
// sessions whose createdAt lies from the start of that local day to the
// start of the next, both ends included, and that pass `filter`: a session
// at midnight counts for the day it ends and the day it starts. One pass.
std::vector<int> sessionCountsByDay(const std::vector<session::Session>& sessions, QDate month,
                                    const session::SessionFilter& filter);

class CalendarModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The browser owns the calendar")
  Q_PROPERTY(QString monthTitle READ monthTitle NOTIFY changed)
  Q_PROPERTY(bool canGoToNextMonth READ canGoToNextMonth NOTIFY changed)
  Q_PROPERTY(int rows READ rows NOTIFY changed)
  // 200, or 212 for six rows of 32 with gaps of 4.
  Q_PROPERTY(int gridHeight READ gridHeight NOTIFY changed)
  Q_PROPERTY(QString identity READ identity NOTIFY changed)

 public:
  static constexpr int kCellHeight = 32, kRowSpacing = 4, kGridHeight = 200;
  enum Role { BlankRole = Qt::UserRole + 1, DayRole, CountRole, TodayRole, SelectedRole, FutureRole };

  struct Slot {
    std::optional<QDate> date;
    int count = 0;
    bool today = false, selected = false, future = false;
    bool operator==(const Slot&) const = default;
  };
  struct Content {
    std::vector<Slot> slots;
    QString monthTitle, identity;
    bool canGoToNextMonth = false;
  };

  explicit CalendarModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString monthTitle() const { return content_.monthTitle; }
  bool canGoToNextMonth() const { return content_.canGoToNextMonth; }
  int rows() const { return static_cast<int>(content_.slots.size() / 7); }
  int gridHeight() const;
  QString identity() const { return content_.identity; }
  const std::vector<Slot>& slots() const { return content_.slots; }
  void setContent(Content content);

 Q_SIGNALS:
  void changed();

 private:
  Content content_;
};

}  // namespace mirel::ui::popover
