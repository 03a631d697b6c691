#pragma once
// The popover's keys as a pure function of the key and what the popover
// shows at the moment of the press. A result means the key is consumed and
// that action runs afterwards; nothing means the key goes on to the focused
// control. Modifiers are not examined.
#include <optional>

namespace mirel::ui::popover {

enum class NavigationKey { returnKey, space, escape, left, right, down, up, other };

enum class KeyAction {
  selectHighlighted,
  clearSelectedSession,
  clearHighlightedSession,
  previousDay,
  nextDay,
  highlightNext,
  highlightPrevious,
};

struct KeyFlags {
  bool hasSelectedSession = false;
  bool hasHighlightedSession = false;
  bool isInListView = true;
  bool isSearchActive = false;
  // The browser is what the popover shows: no selection, nothing live.
  bool canNavigate = true;
  // A text field or editor has the keyboard focus: Space, Left and Right are
  // its own (Return, Up, Down and Escape still navigate).
  bool textInputFocused = false;
  // A popup (menu, picker list, sheet, alert) is open: its keys are its own.
  bool popupOpen = false;
};

std::optional<KeyAction> keyActionFor(NavigationKey key, const KeyFlags& flags);

}  // namespace mirel::ui::popover
