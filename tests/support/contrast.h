#pragma once
// Contrast of what a Qt Quick window shows, measured from its pixels.
//
// Every visible text and symbol item of the window (popups included) is
// found by walking the visual tree. The window is grabbed once as shown and
// once with those items hidden: the second grab gives the colour drawn
// behind each item (the most common pixel in its rectangle). A text's or a
// tinted symbol's colour is its own, faded by its opacity over that
// background; an untinted image's is its pixel that stands out most in the
// first grab. Items of a disabled control need `disabledMinimum` only: they
// must stay visible, not read as active.
#include <QColor>
#include <QQuickWindow>
#include <QWidget>

#include <string>
#include <vector>

namespace mirel::test {

struct ContrastFailure {
  std::string item;  // object name, else type and text
  QColor foreground;
  QColor background;
  double ratio = 0;
  std::string describe() const;
};

// WCAG 2 contrast ratio of two opaque colours.
double contrastRatio(const QColor& a, const QColor& b);

struct ContrastReport {
  int checked = 0;
  std::vector<ContrastFailure> failures;
  std::string describe() const;
};

ContrastReport checkContrast(QQuickWindow& window, double minimum = 4.5, double disabledMinimum = 3.0);

// The same for a widget window (an alert, a dialog): it is grabbed once;
// each visible label's and button's text is in the colour its palette gives
// it for its state, against the commonest pixel of its rectangle (the button
// face for a button); a label's picture is its pixel that stands out most
// against what the label's parent draws. The rows of its lists and trees
// and its combo boxes' current texts are read the same way (a selected row
// in the highlighted text's colour).
ContrastReport checkContrast(QWidget& window, double minimum = 4.5, double disabledMinimum = 3.0);

}  // namespace mirel::test
