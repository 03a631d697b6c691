// "Change Speaker Name": a modal sheet inside the popover window, 300 wide.
// Return saves (when the trimmed name is not empty), Escape cancels.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

Popup {
    id: sheet
    required property SpeakerSheets sheets
    objectName: "renameSpeakerSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 300
    modal: true
    padding: 20
    closePolicy: Popup.CloseOnEscape
    readonly property bool shown: sheets.showRenameSpeakerSheet
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onOpened: nameField.forceActiveFocus()
    // Escape closes the popup: the sheet's state is cleared with it.
    onClosed: if (sheets.showRenameSpeakerSheet) sheets.cancelRenameSpeaker()

    ColumnLayout {
        anchors.fill: parent
        spacing: 16
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Change Speaker Name"
            textFormat: Text.PlainText
            font.pixelSize: Theme.headlineSize
            font.bold: true
            color: Theme.primaryText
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
                id: nameField
                objectName: "renameSpeakerField"
                Accessible.name: "Speaker Name"
                Layout.fillWidth: true
                placeholderText: "Enter speaker name"
                text: sheet.sheets.renameSpeakerName
                onTextEdited: sheet.sheets.renameSpeakerName = text
                onAccepted: sheet.sheets.saveSpeakerName()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "renameSpeakerCancel"
                text: "Cancel"
                onClicked: sheet.sheets.cancelRenameSpeaker()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "renameSpeakerSave"
                text: "Save"
                highlighted: true
                enabled: sheet.sheets.canSaveSpeakerName
                onClicked: sheet.sheets.saveSpeakerName()
            }
        }
    }
}
