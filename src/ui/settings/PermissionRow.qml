// A permission's title and subtitle; "Granted" while it holds, else the
// reason the check gave (there is no privacy pane to open on this system).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

RowLayout {
    id: root
    required property string title
    required property string subtitle
    required property bool granted
    property string reason
    // Asked again while the row shows: a sound server or output device that
    // comes or goes is seen without reopening the window.
    signal refreshRequested()
    property int refreshInterval: 2000
    Layout.fillWidth: true

    Timer {
        objectName: "permissionRefresh"
        interval: root.refreshInterval
        repeat: true
        running: root.visible && root.Window.window !== null && root.Window.window.visible
        onTriggered: root.refreshRequested()
    }

    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        Label { text: root.title; textFormat: Text.PlainText }
        HelpText { text: root.subtitle }
    }
    // One label for both states: a row that only swaps its text keeps its place.
    Label {
        objectName: "permissionStatus"
        text: root.granted ? "\u2714 Granted" : root.reason
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignRight
        Layout.maximumWidth: 260
        font.pixelSize: root.granted ? Theme.subheadlineSize : Theme.captionSize
        color: root.granted ? Theme.green : Theme.secondaryText
    }
}
