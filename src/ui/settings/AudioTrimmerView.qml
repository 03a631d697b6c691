// "Trim Voice Recording": the profile's sample as a waveform with two
// handles, the times under it, a preview of the kept span and Save. A modal
// dialog inside the settings window, 540 x 400, open while `trimmer` is set.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

Dialog {
    id: dialog
    property AudioTrimmerModel trimmer

    objectName: "audioTrimmerView"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 540
    height: 400
    padding: 16
    closePolicy: Popup.CloseOnEscape
    header: null
    footer: null
    palette.window: Theme.controlBackground
    palette.windowText: Theme.primaryText
    palette.text: Theme.primaryText
    palette.base: Theme.background
    palette.button: Theme.background
    palette.buttonText: Theme.primaryText
    palette.highlight: Theme.accent
    palette.mid: Theme.divider
    palette.dark: Theme.divider
    palette.light: Theme.controlBackground

    onTrimmerChanged: trimmer ? open() : close()
    Component.onCompleted: if (trimmer) open()

    contentItem: ColumnLayout {
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "Trim Voice Recording"
                textFormat: Text.PlainText
                font.pixelSize: Theme.headlineSize
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "trimProfileName"
                text: dialog.trimmer ? dialog.trimmer.profileName : ""
                textFormat: Text.PlainText
                font.pixelSize: Theme.subheadlineSize
                color: Theme.secondaryText
                elide: Text.ElideRight
                Layout.maximumWidth: 240
            }
        }

        Label {
            objectName: "loadingAudio"
            visible: dialog.trimmer !== null && dialog.trimmer.isLoading
            text: "Loading audio..."
            Layout.preferredHeight: 120
        }
        Label {
            objectName: "noAudioData"
            visible: dialog.trimmer !== null && !dialog.trimmer.isLoading && !dialog.trimmer.hasSamples
            text: "No audio data available"
            textFormat: Text.PlainText
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.preferredHeight: 120
        }

        ColumnLayout {
            objectName: "trimmerContent"
            visible: dialog.trimmer !== null && dialog.trimmer.hasSamples
            spacing: 8
            Layout.fillWidth: true

            TrimmerArea {
                trimmer: dialog.trimmer
                Layout.fillWidth: true
                Layout.preferredHeight: 120
            }

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "startTime"
                    text: dialog.trimmer ? dialog.trimmer.startText : ""
                    font.pixelSize: Theme.captionSize
                    font.family: "monospace"
                    color: Theme.secondaryText
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "selectedTime"
                    text: dialog.trimmer ? dialog.trimmer.selectedText : ""
                    font.pixelSize: Theme.captionSize
                    font.family: "monospace"
                    font.weight: Font.Medium
                    color: dialog.trimmer && dialog.trimmer.selectionTooShort ? Theme.red : Theme.primaryText
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "endTime"
                    text: dialog.trimmer ? dialog.trimmer.endText : ""
                    font.pixelSize: Theme.captionSize
                    font.family: "monospace"
                    color: Theme.secondaryText
                }
            }
        }

        RowLayout {
            spacing: 16
            Layout.fillWidth: true
            Button {
                objectName: "playSelectionButton"
                readonly property bool previewing: dialog.trimmer !== null && dialog.trimmer.isPreviewing
                text: previewing ? "Stop" : "Play Selection"
                icon.source: Theme.icon(previewing ? "stop.fill" : "play.fill", Theme.dark)
                icon.color: Theme.primaryText
                icon.width: 12
                icon.height: 12
                enabled: dialog.trimmer !== null && dialog.trimmer.canPlay
                onClicked: dialog.trimmer.playSelection()
            }
            Item { Layout.fillWidth: true }
            CaptionLabel {
                objectName: "minimumWarning"
                visible: dialog.trimmer !== null && dialog.trimmer.selectionTooShort
                Layout.fillWidth: false
                text: "Need at least 3s"
                symbol: "exclamationmark.triangle"
                color: Theme.orange
            }
        }

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            CaptionLabel { text: "Drag the handles to select the region to keep"; symbol: "hand.draw" }
            CaptionLabel { text: "The dimmed areas will be removed on save"; symbol: "scissors" }
            CaptionLabel {
                text: "The speaker embedding will be re-extracted from the trimmed audio"
                symbol: "waveform.badge.magnifyingglass"
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            objectName: "trimProcessingRow"
            visible: dialog.trimmer !== null && dialog.trimmer.isProcessing
            BusyIndicator {
                running: parent.visible
                implicitWidth: 20
                implicitHeight: 20
            }
            Label {
                objectName: "trimProcessingStatus"
                text: dialog.trimmer ? dialog.trimmer.processingStatus : ""
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "trimCancelButton"
                text: "Cancel"
                onClicked: if (dialog.trimmer) dialog.trimmer.cancel()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "trimSaveButton"
                text: "Save"
                highlighted: true
                enabled: dialog.trimmer !== null && dialog.trimmer.canSave
                onClicked: dialog.trimmer.saveTrimmedProfile()
            }
        }
    }
}
