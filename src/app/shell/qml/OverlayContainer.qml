// The recording overlay: translucent rounded backdrop, the waveform or the
// live transcript, and the language badge. Outside text is plain text only.
import QtQuick
import Mirel.Shell 1.0

Item {
    id: root
    readonly property color accent: "#0a84ff"
    readonly property color secondary: "#8e8e93"

    Rectangle {
        objectName: "backdrop"
        anchors.fill: parent
        radius: 10
        color: Qt.rgba(0.12, 0.12, 0.13, 0.82)
    }

    WaveformItem {
        objectName: "waveform"
        visible: !overlayModel.transcriptionMode
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        levels: overlayModel.levels
        color: overlayModel.isAudioReady ? root.accent : Qt.rgba(0.557, 0.557, 0.576, 0.4)
        Behavior on color { ColorAnimation { duration: 300; easing.type: Easing.InOutQuad } }
    }

    Item {
        objectName: "liveTranscription"
        visible: overlayModel.transcriptionMode
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.bottomMargin: 4

        Text {
            objectName: "liveText"
            anchors.fill: parent
            visible: overlayModel.displayText.length > 0
            text: overlayModel.displayText
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: 12
            elide: Text.ElideLeft
            maximumLineCount: 1
            horizontalAlignment: Text.AlignRight
            verticalAlignment: Text.AlignVCenter
        }
        Text {
            objectName: "listening"
            anchors.centerIn: parent
            visible: overlayModel.displayText.length === 0 && overlayModel.isAudioReady
            text: "Listening..."
            textFormat: Text.PlainText
            color: root.secondary
            font.pixelSize: 12
        }
        Rectangle {
            id: dot
            objectName: "pulsingDot"
            anchors.centerIn: parent
            visible: overlayModel.displayText.length === 0 && !overlayModel.isAudioReady
            width: 8
            height: 8
            radius: 4
            color: root.secondary
            // Pulses only while drawn, so a hidden overlay costs nothing.
            SequentialAnimation on opacity {
                running: dot.visible && overlayModel.shown
                loops: Animation.Infinite
                NumberAnimation { to: 0.3; duration: 600; easing.type: Easing.InOutQuad }
                NumberAnimation { to: 1.0; duration: 600; easing.type: Easing.InOutQuad }
            }
        }
    }

    Text {
        objectName: "languageBadge"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 6
        anchors.bottomMargin: 3
        text: overlayModel.languageBadge
        textFormat: Text.PlainText
        color: root.secondary
        font.pixelSize: 8
        font.weight: Font.Medium
        font.family: "monospace"
    }
}
