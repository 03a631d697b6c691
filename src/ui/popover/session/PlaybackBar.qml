// The playback bar of one session: play/pause, 10-second skips, the scrub
// bar, the time and Stop, all over the one shared player.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

Rectangle {
    id: section
    required property PlaybackBarModel bar
    Layout.fillWidth: true
    Layout.leftMargin: Theme.margin
    Layout.rightMargin: Theme.margin
    implicitHeight: row.implicitHeight + 12
    radius: 8
    color: Qt.rgba(1, 1, 1, 0.05)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 8

        SessionButton {
            objectName: "playPauseButton"
            symbol: section.bar.playSymbol
            helpText: section.bar.playHelp
            symbolSize: 16
            onClicked: section.bar.playPause()
        }
        SessionButton {
            objectName: "skipBackButton"
            symbol: "gobackward.10"
            helpText: "Back 10s"
            symbolSize: 12
            enabled: section.bar.isActive
            onClicked: section.bar.skipBack()
        }
        Item {
            id: track
            objectName: "scrubBar"
            Layout.fillWidth: true
            implicitHeight: 20
            Rectangle {
                objectName: "scrubTrack"
                anchors.verticalCenter: parent.verticalCenter
                width: track.width
                height: 4
                radius: 2
                // Seen against the bar in both schemes (3:1 at least), the
                // accent fill against it too.
                color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.7)
            }
            Rectangle {
                objectName: "scrubFill"
                anchors.verticalCenter: parent.verticalCenter
                width: section.bar.fillWidth(track.width, section.bar.progress)
                height: 4
                radius: 2
                color: Theme.accent
            }
            Rectangle {
                objectName: "scrubKnob"
                visible: section.bar.isActive
                anchors.verticalCenter: parent.verticalCenter
                x: section.bar.knobOffset(track.width, section.bar.progress)
                width: 10
                height: 10
                radius: 5
                color: Theme.accent
                border.color: Qt.rgba(0, 0, 0, 0.33)
                border.width: 1
            }
            // The whole 20-point rectangle takes the pointer; a press seeks
            // as well as a drag.
            MouseArea {
                anchors.fill: parent
                preventStealing: true
                onPressed: function(mouse) { section.bar.scrub(mouse.x, track.width) }
                onPositionChanged: function(mouse) { if (pressed) section.bar.scrub(mouse.x, track.width) }
            }
        }
        SessionButton {
            objectName: "skipForwardButton"
            symbol: "goforward.10"
            helpText: "Forward 10s"
            symbolSize: 12
            enabled: section.bar.isActive
            onClicked: section.bar.skipForward()
        }
        Text {
            objectName: "playbackTime"
            Layout.minimumWidth: 70
            horizontalAlignment: Text.AlignRight
            text: section.bar.timeText
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize - 1
            font.family: "monospace"
            color: Theme.secondaryText
        }
        SessionButton {
            objectName: "stopPlaybackButton"
            visible: section.bar.isActive
            symbol: "stop.fill"
            helpText: "Stop"
            symbolSize: 10
            onClicked: section.bar.stop()
        }
    }
}
