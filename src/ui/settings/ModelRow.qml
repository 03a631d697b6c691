// One transcription model: its name and size over its description, then
// what can be done with it. A click anywhere on a downloaded row selects it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

Item {
    id: row
    property string modelId
    property string name
    property string description
    property string sizeHint
    property bool isDownloaded
    // Selected but not on disk yet (Voxtral fetches itself on first use):
    // no tick, a note instead.
    property bool isOnDisk: true
    property bool isDownloading
    property real downloadProgress
    property string progressText
    property bool isSelected
    property bool showsTrash
    signal select()
    signal download()
    signal remove()

    objectName: "modelRow_" + modelId
    Layout.fillWidth: true
    implicitHeight: Math.max(layout.implicitHeight, 28) + 6

    MouseArea {
        anchors.fill: parent
        onClicked: if (row.isDownloaded) row.select()
    }

    RowLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                Label {
                    objectName: "modelName"
                    text: row.name
                    textFormat: Text.PlainText
                    font.weight: row.isSelected ? Font.DemiBold : Font.Normal
                    elide: Text.ElideRight
                    Layout.maximumWidth: 260
                }
                Label {
                    objectName: "modelSize"
                    text: row.sizeHint
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
            Label {
                objectName: "modelDescription"
                text: row.description
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }

        // Downloading is tested first: a row both downloading and downloaded shows the bar.
        ProgressBar {
            id: bar
            objectName: "downloadBar"
            visible: row.isDownloading
            from: 0
            to: 1
            value: row.downloadProgress
            Layout.preferredWidth: 80
            implicitHeight: 6
            background: Rectangle {
                implicitWidth: 80
                implicitHeight: 6
                radius: 3
                color: Theme.divider
            }
            contentItem: Item {
                implicitWidth: 80
                implicitHeight: 6
                Rectangle {
                    objectName: "downloadBarFill"
                    width: bar.visualPosition * parent.width
                    height: parent.height
                    radius: 3
                    color: Theme.accent
                }
            }
        }
        Label {
            objectName: "downloadPercent"
            visible: row.isDownloading
            text: row.progressText
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignRight
            Layout.preferredWidth: 35
        }
        Button {
            objectName: "downloadButton"
            visible: !row.isDownloading && !row.isDownloaded
            text: "Download"
            onClicked: row.download()
        }
        Image {
            objectName: "activeMark"
            visible: !row.isDownloading && row.isDownloaded && row.isOnDisk && row.isSelected
            source: Theme.icon("checkmark.circle.fill", Theme.dark)
            sourceSize: Qt.size(18, 18)
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
        Label {
            objectName: "notOnDiskNote"
            visible: !row.isDownloading && row.isDownloaded && !row.isOnDisk && row.isSelected
            text: "Downloads on first use"
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        Button {
            objectName: "selectButton"
            visible: !row.isDownloading && row.isDownloaded && !row.isSelected
            flat: true
            text: "Select"
            onClicked: row.select()
        }
        ToolButton {
            objectName: "trashButton"
            Accessible.name: "Delete model"
            visible: !row.isDownloading && row.isDownloaded && row.showsTrash
            icon.source: Theme.icon("trash.secondary", Theme.dark)
            icon.width: 16
            icon.height: 16
            icon.color: "transparent"
            ToolTip.text: "Delete model"
            ToolTip.visible: hovered
            onClicked: row.remove()
        }
    }
}
