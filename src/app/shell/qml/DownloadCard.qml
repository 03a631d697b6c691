// The model download card: name, progress bar and the caller's status line.
import QtQuick
import QtQuick.Controls

Item {
    id: root

    Rectangle {
        objectName: "backdrop"
        anchors.centerIn: parent
        width: content.implicitWidth + 24
        height: content.implicitHeight + 16
        radius: 12
        color: Qt.rgba(0.12, 0.12, 0.13, 0.85)
    }

    Column {
        id: content
        anchors.centerIn: parent
        spacing: 6

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Text { text: "\u2B07"; color: "white"; font.pixelSize: 16 }
            Text { text: "Mirel"; color: "white"; font.pixelSize: 14; font.bold: true }
        }
        ProgressBar {
            objectName: "progressBar"
            width: 260
            from: 0
            to: 1
            value: download.progress
            indeterminate: download.isIndeterminate && download.shown
        }
        Text {
            objectName: "status"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 280
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: download.status
            textFormat: Text.PlainText
            color: "#8e8e93"
            font.pixelSize: 11
        }
    }
}
