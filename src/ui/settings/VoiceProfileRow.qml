// One voice profile: name, creation time and sample length; trim and
// play/stop while its sample file is there; delete always.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

RowLayout {
    id: row
    property string rowId
    property string profileName
    property string created
    property string duration
    property bool hasSample: false
    property bool playing: false
    signal trim()
    signal togglePlayback()
    signal remove()

    objectName: "voiceProfileRow"

    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Label {
            objectName: "profileName"
            text: row.profileName
            textFormat: Text.PlainText
            font.weight: Font.Medium
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 8
            Label {
                objectName: "profileCreated"
                text: row.created
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            Label {
                text: "-"
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            Label {
                objectName: "profileDuration"
                text: row.duration
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
    }

    ToolButton {
        objectName: "trimButton"
        Accessible.name: "Trim audio recording"
        visible: row.hasSample
        icon.source: Theme.icon("scissors", Theme.dark)
        icon.color: Theme.secondaryText
        icon.width: 16
        icon.height: 16
        ToolTip.visible: hovered
        ToolTip.text: "Trim audio recording"
        onClicked: row.trim()
    }
    ToolButton {
        objectName: "playButton"
        Accessible.name: row.playing ? "Stop playback" : "Play voice sample"
        visible: row.hasSample
        // The symbol shown, for tests and tooltips alike.
        property string symbol: row.playing ? "stop.fill" : "play.fill"
        icon.source: Theme.icon(symbol, Theme.dark)
        icon.color: row.playing ? Theme.red : Theme.accent
        icon.width: 16
        icon.height: 16
        ToolTip.visible: hovered
        ToolTip.text: row.playing ? "Stop playback" : "Play voice sample"
        onClicked: row.togglePlayback()
    }
    ToolButton {
        objectName: "deleteProfileButton"
        Accessible.name: "Delete profile"
        icon.source: Theme.icon("trash", Theme.dark)
        icon.color: Theme.secondaryText
        icon.width: 16
        icon.height: 16
        ToolTip.visible: hovered
        ToolTip.text: "Delete profile"
        onClicked: row.remove()
    }
}
