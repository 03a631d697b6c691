/*
 * Maps a key press to an action from flags alone, keeping no state. An open popup is tested before
 * the key, so it blocks every action.
 */
#include "ui/popover/keyboard_table.h"

namespace mirel::ui::popover {

std::optional<KeyAction> keyActionFor(NavigationKey key, const KeyFlags& f) {
  if (f.popupOpen) return std::nullopt;
  // Left and Right change the day, which has no meaning in the calendar view or while a search
  // determines the list.
  const bool dayKeys = f.canNavigate && f.isInListView && !f.isSearchActive && !f.textInputFocused;
  switch (key) {
    case NavigationKey::returnKey:
      if (f.hasHighlightedSession) return KeyAction::selectHighlighted;
      break;
    case NavigationKey::space:
      if (f.hasHighlightedSession && !f.textInputFocused) return KeyAction::selectHighlighted;
      break;
    case NavigationKey::escape:
      // With both a selection and a highlight, one Escape clears the selection and a later one the
      // highlight.
      if (f.hasSelectedSession) return KeyAction::clearSelectedSession;
      if (f.hasHighlightedSession) return KeyAction::clearHighlightedSession;
      break;
    case NavigationKey::left:
      if (dayKeys) return KeyAction::previousDay;
      break;
    case NavigationKey::right:
      if (dayKeys) return KeyAction::nextDay;
      break;
    case NavigationKey::down:
      if (f.canNavigate) return KeyAction::highlightNext;
      break;
    case NavigationKey::up:
      if (f.canNavigate) return KeyAction::highlightPrevious;
      break;
    case NavigationKey::other:
      break;
  }
  return std::nullopt;
}

}  // namespace mirel::ui::popover
