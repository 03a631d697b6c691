// The sheet that records a new voice profile: name, a 3-10 s recording with
// a 20-bar level meter, Save. A modal dialog inside the settings window,
// 400 x 420, open while `sheet` is set.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

Dialog {
    id: dialog
    property AddVoiceProfileSheetModel sheet

    objectName: "addVoiceProfileSheet"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 400
    height: 420
    padding: 16
    closePolicy: Popup.CloseOnEscape
    header: null
    footer: null
    palette.window: Theme.controlBackground
    palette.base: Theme.background
    palette.button: Theme.background
    palette.highlight: Theme.accent
    palette.mid: Theme.divider
    palette.dark: Theme.divider
    palette.light: Theme.controlBackground

    onSheetChanged: sheet ? open() : close()
    Component.onCompleted: if (sheet) open()

    contentItem: ColumnLayout {
        spacing: 20

        Label {
            text: "Add Voice Profile"
            textFormat: Text.PlainText
            font.pixelSize: Theme.headlineSize
            font.bold: true
            Layout.alignment: Qt.AlignHCenter
        }

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Label {
                text: "Name"
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            TextField {
                objectName: "profileNameField"
                Accessible.name: "Speaker Name"
                Layout.fillWidth: true
                placeholderText: "Enter speaker name"
                text: dialog.sheet ? dialog.sheet.profileName : ""
                onTextEdited: if (dialog.sheet) dialog.sheet.profileName = text
            }
        }

        ColumnLayout {
            spacing: 12
            Layout.fillWidth: true

            Rectangle {
                objectName: "meterArea"
                Layout.fillWidth: true
                implicitHeight: 80
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.06)

                Row {
                    objectName: "levelMeter"
                    visible: dialog.sheet !== null && dialog.sheet.isRecording
                    anchors.centerIn: parent
                    spacing: 2
                    Repeater {
                        model: 20
                        delegate: Rectangle {
                            required property int index
                            objectName: "meterBar"
                            // Re-read whenever the level changes.
                            readonly property real level: dialog.sheet ? dialog.sheet.audioLevel : 0
                            readonly property string colour: level, dialog.sheet ? dialog.sheet.barColour(index) : "gray"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 8
                            height: level, dialog.sheet ? dialog.sheet.barHeight(index) : 20
                            radius: 2
                            color: colour === "green" ? Theme.green : colour === "yellow" ? "#ffd60a"
                                 : colour === "red" ? Theme.red : "#8e8e93"
                            opacity: colour === "gray" ? 0.3 : 1
                        }
                    }
                }
                RowLayout {
                    objectName: "recordingComplete"
                    visible: dialog.sheet !== null && !dialog.sheet.isRecording && dialog.sheet.hasSamples
                    anchors.centerIn: parent
                    Image {
                        source: Theme.icon("checkmark.circle.fill", Theme.dark)
                        sourceSize: Qt.size(16, 16)
                    }
                    Label {
                        text: "Recording complete"
                        textFormat: Text.PlainText
                        color: Theme.green
                    }
                }
                Label {
                    objectName: "pressRecord"
                    visible: dialog.sheet === null || (!dialog.sheet.isRecording && !dialog.sheet.hasSamples)
                    anchors.centerIn: parent
                    text: "Press record to start"
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                }
            }

            RowLayout {
                objectName: "durationRow"
                visible: dialog.sheet !== null && (dialog.sheet.isRecording || dialog.sheet.hasSamples)
                Layout.fillWidth: true
                Label {
                    objectName: "durationText"
                    text: dialog.sheet ? dialog.sheet.durationText : ""
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    font.family: "monospace"
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "durationHint"
                    text: dialog.sheet ? dialog.sheet.durationHint : ""
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: dialog.sheet && dialog.sheet.longEnough ? Theme.green : Theme.orange
                }
            }

            Button {
                id: recordToggle
                objectName: "recordButton"
                readonly property bool recording: dialog.sheet !== null && dialog.sheet.isRecording
                Layout.fillWidth: true
                text: recording ? "Stop Recording" : "Start Recording"
                icon.source: Theme.icon(recording ? "stop.fill" : "mic.fill", Theme.dark)
                icon.color: enabled ? Theme.onAccent : Theme.secondaryText
                icon.width: 14
                icon.height: 14
                palette.buttonText: enabled ? Theme.onAccent : Theme.secondaryText
                enabled: dialog.sheet !== null && dialog.sheet.canToggleRecording
                // Its own fill: the style lightens a button's colour into a
                // gradient, under which the on-accent label falls short.
                background: Rectangle {
                    implicitHeight: 28
                    radius: 4
                    color: !recordToggle.enabled ? Theme.controlBackground
                         : recordToggle.recording ? (recordToggle.down ? Qt.darker(Theme.red, 1.15) : Theme.red)
                         : (recordToggle.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent)
                    border.width: recordToggle.enabled ? 0 : 1
                    border.color: Theme.divider
                }
                onClicked: dialog.sheet.toggleRecording()
            }
        }

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            CaptionLabel { text: "Speak clearly for 3-10 seconds"; symbol: "info.circle" }
            CaptionLabel { text: "Recording stops automatically at 10 seconds"; symbol: "clock" }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            objectName: "processingRow"
            visible: dialog.sheet !== null && dialog.sheet.isProcessing
            BusyIndicator {
                running: parent.visible
                implicitWidth: 20
                implicitHeight: 20
            }
            Label {
                objectName: "processingStatus"
                text: dialog.sheet ? dialog.sheet.processingStatus : ""
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: if (dialog.sheet) dialog.sheet.cancel()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "saveProfileButton"
                text: "Save Profile"
                highlighted: true
                enabled: dialog.sheet !== null && dialog.sheet.canSave
                onClicked: dialog.sheet.saveVoiceProfile()
            }
        }
        // A Save that cannot act says what it waits for.
        Label {
            objectName: "saveProfileHint"
            visible: dialog.sheet !== null && !dialog.sheet.canSave && !dialog.sheet.isRecording
            Layout.alignment: Qt.AlignRight
            text: "Enter a name and record at least 3 seconds to save."
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
    }
}
