// The progress row of the session views: a small spinner, the status text,
// and a red Cancel while a re-transcription runs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

Rectangle {
    id: row
    property string text
    property bool showsCancel: false
    property string cancelText: "Cancel"
    signal cancel()
    Layout.fillWidth: true
    Layout.leftMargin: Theme.margin
    Layout.rightMargin: Theme.margin
    implicitHeight: content.implicitHeight + 16
    radius: 8
    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.1)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: Theme.margin
        anchors.rightMargin: Theme.margin
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8
        BusyIndicator {
            running: row.visible
            implicitWidth: 16
            implicitHeight: 16
            scale: 0.7
        }
        Text {
            objectName: "progressText"
            text: row.text
            // What is under way, for screen readers too.
            Accessible.role: Accessible.StaticText
            Accessible.name: row.text
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
        ToolButton {
            objectName: "cancelTranscriptionButton"
            Accessible.name: row.cancelText
            visible: row.showsCancel
            flat: true
            padding: 2
            onClicked: row.cancel()
            contentItem: Text {
                text: row.cancelText
                textFormat: Text.PlainText
                font.pixelSize: Theme.subheadlineSize
                color: Theme.red
            }
        }
    }
}
