// The key table as a pure function: each row, the conditions that turn it
// off, the text-field and popup rules.
#include <gtest/gtest.h>

#include "ui/popover/keyboard_table.h"

namespace mirel::ui::popover {
namespace {

using K = NavigationKey;
using A = KeyAction;

// One case of the table. `what` is printed when the case fails, so it has to tell the rows apart.
struct Row {
  const char* what;
  NavigationKey key;
  KeyFlags flags;
  // Empty means that the table claims no action and the key goes on to whatever has the focus.
  std::optional<KeyAction> expected;
};

// Builds a case from the KeyFlags defaults, naming only what differs from them. The arguments are
// pointers to members, so `flags({}, {&KeyFlags::isInListView})` is the default browser with list
// mode switched off.
KeyFlags flags(std::initializer_list<bool KeyFlags::*> on, std::initializer_list<bool KeyFlags::*> off = {}) {
  KeyFlags f;
  for (auto m : on) f.*m = true;
  // Runs after the first loop, so a flag named in both lists ends up false.
  for (auto m : off) f.*m = false;
  return f;
}

// Calls the function directly, with no window or events, so a failure here lies in the table and
// not in how keys reach it.
TEST(KeyboardTable, EachKeyUnderItsConditions) {
  // The defaults already have `canNavigate` and `isInListView` on, which is why the rows below
  // list these two only to turn them off.
  const KeyFlags browser;  // list mode, no filter, nothing selected or highlighted
  // Rows with no action mostly differ by one flag from a row that has one, so they pin down that
  // flag. Down acts under the defaults, for instance, and adding `popupOpen` alone makes it empty.
  // The first Escape row sets both a selection and a highlight to fix which is dropped first.
  const Row rows[] = {
      {"Return opens the highlight", K::returnKey, flags({&KeyFlags::hasHighlightedSession}), A::selectHighlighted},
      {"Return without a highlight goes on", K::returnKey, browser, std::nullopt},
      {"Space opens the highlight", K::space, flags({&KeyFlags::hasHighlightedSession}), A::selectHighlighted},
      {"Space without a highlight goes on", K::space, browser, std::nullopt},
      {"Escape leaves the detail first", K::escape,
       flags({&KeyFlags::hasSelectedSession, &KeyFlags::hasHighlightedSession}), A::clearSelectedSession},
      {"Escape drops the highlight", K::escape, flags({&KeyFlags::hasHighlightedSession}),
       A::clearHighlightedSession},
      {"Escape with neither goes on", K::escape, browser, std::nullopt},
      {"Left steps back a day", K::left, browser, A::previousDay},
      {"Right steps forward a day", K::right, browser, A::nextDay},
      {"Left in calendar mode goes on", K::left, flags({}, {&KeyFlags::isInListView}), std::nullopt},
      {"Right with a filter goes on", K::right, flags({&KeyFlags::isSearchActive}), std::nullopt},
      {"Left outside the browser goes on", K::left, flags({}, {&KeyFlags::canNavigate}), std::nullopt},
      {"Down moves the highlight", K::down, browser, A::highlightNext},
      {"Up moves the highlight", K::up, browser, A::highlightPrevious},
      {"Down in calendar mode still moves", K::down, flags({}, {&KeyFlags::isInListView}), A::highlightNext},
      {"Up outside the browser goes on", K::up, flags({}, {&KeyFlags::canNavigate}), std::nullopt},
      {"Other keys go on", K::other, flags({&KeyFlags::hasHighlightedSession}), std::nullopt},
      // A focused text field keeps Space, Left and Right ...
      {"Space types into a text field", K::space,
       flags({&KeyFlags::hasHighlightedSession, &KeyFlags::textInputFocused}), std::nullopt},
      {"Left moves the text cursor", K::left, flags({&KeyFlags::textInputFocused}), std::nullopt},
      {"Right moves the text cursor", K::right, flags({&KeyFlags::textInputFocused}), std::nullopt},
      // ... but Return, Up, Down and Escape still navigate from it.
      {"Return from a text field", K::returnKey,
       flags({&KeyFlags::hasHighlightedSession, &KeyFlags::textInputFocused}), A::selectHighlighted},
      {"Down from a text field", K::down, flags({&KeyFlags::textInputFocused}), A::highlightNext},
      {"Up from a text field", K::up, flags({&KeyFlags::textInputFocused}), A::highlightPrevious},
      {"Escape from a text field", K::escape,
       flags({&KeyFlags::hasHighlightedSession, &KeyFlags::textInputFocused}), A::clearHighlightedSession},
      // An open popup turns the table off.
      {"Down in an open picker", K::down, flags({&KeyFlags::popupOpen}), std::nullopt},
      {"Escape closes the popup, not the detail", K::escape,
       flags({&KeyFlags::popupOpen, &KeyFlags::hasSelectedSession}), std::nullopt},
      {"Return in an open menu", K::returnKey, flags({&KeyFlags::popupOpen, &KeyFlags::hasHighlightedSession}),
       std::nullopt},
  };
  // EXPECT lets the loop run on, so one run reports every wrong row. Comparing optionals covers
  // both kinds of mistake: a different action, and an action where none is due.
  for (const auto& row : rows) EXPECT_EQ(keyActionFor(row.key, row.flags), row.expected) << row.what;
}

}  // namespace
}  // namespace mirel::ui::popover
