pragma Singleton
// The browser's text sizes and the hierarchical colours the shared theme
// leaves out.
import QtQuick
import Mirel.Shared

QtObject {
    readonly property int caption2Size: 10
    // Still text a user reads: as readable as the secondary text.
    readonly property color tertiaryText: Theme.secondaryText
    readonly property color chipBackground: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.2)
    // Opaque, the accent at 0.15 over the window: on a highlighted row it
    // does not stack on the row's own tint, so the accent name stays readable.
    readonly property color speakerBackground: Qt.tint(Theme.background, Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15))
    readonly property color highlightedRow: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.2)
    readonly property color fieldBackground: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.05)
}
