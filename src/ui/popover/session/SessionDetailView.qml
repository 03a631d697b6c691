// One stored session: toolbar, name (or the rename editor) and information
// line, the progress rows, the playback bar and the transcript or summary.
// Every outside text is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ColumnLayout {
    id: root
    required property MenuBarViewModel viewModel
    readonly property SessionDetailViewModel detail: viewModel.detail
    spacing: 8

    // ---- toolbar
    RowLayout {
        objectName: "detailToolbar"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Layout.topMargin: 8
        spacing: 2
        SessionButton {
            objectName: "detailBack"
            symbol: "chevron.left"
            label: "Back"
            fontSize: Theme.subheadlineSize
            onClicked: root.detail.close()
        }
        Item { Layout.fillWidth: true }
        RowLayout {
            objectName: "transcriptEditButtons"
            visible: root.detail.showsEditingButtons
            spacing: 4
            SessionButton {
                objectName: "cancelTranscriptEditing"
                label: "Cancel"
                onClicked: root.viewModel.cancelTranscriptEditing()
            }
            SessionButton {
                objectName: "saveTranscriptEdits"
                label: root.detail.isSavingTranscriptEdits ? "" : "Save"
                enabled: !root.detail.isSavingTranscriptEdits
                onClicked: root.viewModel.transcriptEditor.save()
            }
        }
        SessionButton {
            objectName: "editTranscriptButton"
            visible: root.detail.showsEditButton
            symbol: "pencil"
            helpText: "Edit Transcript"
            onClicked: root.viewModel.transcriptEditor.beginEditing()
        }
        SessionButton {
            objectName: "copySummaryButton"
            visible: root.detail.showsCopySummary
            symbol: "doc.on.doc"
            helpText: "Copy Summary"
            onClicked: root.detail.copySummary()
        }
        SessionButton {
            objectName: "copyTranscriptButton"
            visible: root.detail.showsCopyTranscript
            symbol: "doc.on.doc"
            helpText: "Copy Transcript"
            onClicked: root.detail.copyTranscript()
        }
        SessionActionsMenuButton {
            objectName: "sessionActionsMenuButton"
            menuModel: root.viewModel.sessionMenu
        }
    }

    // ---- name editor, or the name and information line
    RowLayout {
        objectName: "sessionNameEditor"
        visible: root.detail.isEditingName
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        TextField {
            objectName: "sessionNameField"
            Accessible.name: "Session Name"
            Layout.fillWidth: true
            placeholderText: "Session name"
            text: root.viewModel.editedSessionName
            onTextEdited: root.viewModel.editedSessionName = text
            onAccepted: root.detail.saveSessionName()
            font.pixelSize: Theme.subheadlineSize
        }
        Button {
            objectName: "saveSessionNameButton"
            text: "Save"
            highlighted: true
            onClicked: root.detail.saveSessionName()
        }
    }
    ColumnLayout {
        objectName: "sessionTitleBlock"
        visible: !root.detail.isEditingName
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        spacing: 2
        Text {
            objectName: "detailName"
            Layout.fillWidth: true
            text: root.detail.name
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.headlineSize
            font.bold: true
            color: Theme.primaryText
        }
        Row {
            objectName: "sessionInfoLine"
            spacing: 4
            Repeater {
                model: root.detail.infoParts
                Text {
                    required property string modelData
                    objectName: "sessionInfoPart"
                    text: modelData
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
        }
    }

    ProgressRow {
        objectName: "processingStatusRow"
        visible: root.detail.showsProcessingRow
        text: root.detail.processingText
        showsCancel: root.detail.showsCancelTranscription
        onCancel: root.detail.cancelTranscription()
    }
    ProgressRow {
        objectName: "regeneratingSummaryRow"
        visible: root.detail.showsRegeneratingRow
        text: "Regenerating AI summary..."
    }
    PlaybackBar {
        objectName: "audioPlayerSection"
        visible: root.detail.showsPlaybackBar
        bar: root.detail.playbackBar
    }

    // ---- the summary tab or the transcript tab
    SummaryTab {
        objectName: "summaryTabContent"
        visible: root.detail.showsSummaryTab
        Layout.fillWidth: true
        Layout.preferredWidth: root.width
        Layout.fillHeight: true
        tab: root.viewModel.summaryTab
        sentiments: root.detail.sentiments
    }
    TranscriptTab {
        objectName: "transcriptTabContent"
        visible: !root.detail.showsSummaryTab
        Layout.fillWidth: true
        Layout.fillHeight: true
        viewModel: root.viewModel
        fullText: visible ? root.detail.transcriptText : ""
    }
}
