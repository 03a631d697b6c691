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
    Layout.fillWidth: true

    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        Label { text: root.title; textFormat: Text.PlainText }
        HelpText { text: root.subtitle }
    }
    Label {
        objectName: "grantedLabel"
        visible: root.granted
        text: "\u2714 Granted"
        textFormat: Text.PlainText
        color: "#28a745"
    }
    Label {
        objectName: "permissionReason"
        visible: !root.granted && root.reason.length > 0
        text: root.reason
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignRight
        Layout.maximumWidth: 260
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
    }
}
