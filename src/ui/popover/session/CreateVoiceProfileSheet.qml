// "Create Voice Profile" from a speaker of this session: a modal sheet
// inside the popover window, 400 x 350. The name stays editable during the
// work; Cancel stays enabled and stops it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

Popup {
    id: sheet
    required property SpeakerSheets sheets
    objectName: "createVoiceProfileSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 400
    height: 350
    modal: true
    padding: 16
    // Escape cancels as Cancel does (a save in flight stores nothing).
    closePolicy: Popup.CloseOnEscape
    readonly property bool shown: sheets.showCreateVoiceProfileSheet
    onShownChanged: shown ? open() : close()
    onClosed: if (sheets.showCreateVoiceProfileSheet) sheets.cancelCreateVoiceProfile()
    Component.onCompleted: if (shown) open()

    ColumnLayout {
        anchors.fill: parent
        spacing: 20
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Create Voice Profile"
            textFormat: Text.PlainText
            font.pixelSize: Theme.headlineSize
            font.bold: true
            color: Theme.primaryText
        }
        Text {
            objectName: "voiceProfileSpeakerText"
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            text: sheet.sheets.voiceProfileSpeakerText
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            color: Theme.secondaryText
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                text: "Name"
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            TextField {
                objectName: "voiceProfileNameField"
                Accessible.name: "Speaker Name"
                Layout.fillWidth: true
                placeholderText: "Enter speaker name"
                text: sheet.sheets.voiceProfileName
                onTextEdited: sheet.sheets.voiceProfileName = text
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Repeater {
                model: ["The voice profile will be extracted from this speaker's audio segments in the recording",
                        "This captures their voice as it sounds through their headset and room acoustics",
                        "All processing happens locally on this computer"]
                Text {
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
        }
        RowLayout {
            visible: sheet.sheets.isCreatingVoiceProfile
            spacing: 6
            BusyIndicator { implicitWidth: 16; implicitHeight: 16; running: parent.visible }
            Text {
                objectName: "voiceProfileStatus"
                text: sheet.sheets.voiceProfileCreationStatus
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
        Text {
            objectName: "voiceProfileError"
            Layout.fillWidth: true
            visible: !sheet.sheets.isCreatingVoiceProfile && text !== ""
            text: sheet.sheets.voiceProfileError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.captionSize
            color: Theme.red
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "voiceProfileCancel"
                text: "Cancel"
                onClicked: sheet.sheets.cancelCreateVoiceProfile()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "voiceProfileCreate"
                text: "Create Profile"
                highlighted: true
                enabled: sheet.sheets.canCreateVoiceProfile
                onClicked: sheet.sheets.createVoiceProfile()
            }
        }
    }
}
