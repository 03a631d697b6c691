// The live session panel: the recording's status row with its toggles and
// elapsed time, the growing transcript, and after the recording the
// post-processing row, header, player and the finished transcript or
// summary, until Back. Every outside text is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ColumnLayout {
    id: root
    required property MenuBarViewModel viewModel
    readonly property LiveSessionViewModel live: viewModel.live
    spacing: 8

    // ---- status row
    RowLayout {
        objectName: "recordingStatusBar"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Layout.topMargin: 8
        spacing: 6

        SessionButton {
            objectName: "liveBack"
            visible: root.live.statusLeft === "back"
            symbol: "chevron.left"
            label: "Back"
            fontSize: Theme.subheadlineSize
            onClicked: root.live.close()
        }
        Rectangle {
            objectName: "recordingDot"
            visible: root.live.statusLeft === "recording"
            implicitWidth: 8
            implicitHeight: 8
            radius: 4
            color: Theme.red
            opacity: root.live.recordingDotOpacity
        }
        Text {
            objectName: "recordingText"
            visible: root.live.statusLeft === "recording"
            text: root.live.recordingText
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            color: Theme.secondaryText
        }
        SessionButton {
            objectName: "screenRecordingToggle"
            visible: root.live.statusLeft === "recording"
            symbol: root.live.screenRecordingSymbol
            helpText: root.live.screenRecordingHelp
            tint: root.live.screenRecordingActive ? Theme.red : Theme.secondaryText
            enabled: root.live.screenRecordingEnabled
            onClicked: root.live.toggleScreenRecording()
        }
        SessionButton {
            objectName: "screenshotToggle"
            visible: root.live.statusLeft === "recording"
            symbol: root.live.screenshotSymbol
            helpText: root.live.screenshotHelp
            tint: root.live.screenshotActive ? Theme.red : Theme.secondaryText
            enabled: root.live.screenshotEnabled
            onClicked: root.live.toggleScreenshots()
        }
        SessionButton {
            objectName: "audioSavingToggle"
            visible: root.live.statusLeft === "recording"
            symbol: root.live.audioSavingSymbol
            helpText: root.live.audioSavingHelp
            tint: root.live.audioSavingActive ? Theme.red : Theme.secondaryText
            onClicked: root.live.toggleAudioSaving()
        }
        BusyIndicator {
            objectName: "transcribingSpinner"
            visible: root.live.statusLeft === "transcribing"
            running: visible
            implicitWidth: 16
            implicitHeight: 16
            scale: 0.7
        }
        Text {
            objectName: "transcribingText"
            visible: root.live.statusLeft === "transcribing"
            text: "Transcribing..."
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "elapsedTime"
            visible: root.live.statusRight === "elapsed"
            text: root.live.elapsedText
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            font.family: "monospace"
            color: Theme.secondaryText
        }
        RowLayout {
            objectName: "liveTranscriptEditActions"
            visible: root.live.showsEditingButtons
            spacing: 4
            SessionButton {
                objectName: "liveCancelTranscriptEditing"
                label: "Cancel"
                onClicked: root.viewModel.cancelTranscriptEditing()
            }
            SessionButton {
                objectName: "liveSaveTranscriptEdits"
                label: root.viewModel.transcriptEditor.isSaving ? "" : "Save"
                enabled: !root.viewModel.transcriptEditor.isSaving
                onClicked: root.viewModel.transcriptEditor.save()
            }
        }
        SessionButton {
            objectName: "liveEditTranscriptButton"
            visible: root.live.showsEditButton
            symbol: "pencil"
            helpText: "Edit Transcript"
            onClicked: root.viewModel.transcriptEditor.beginEditing()
        }
        SessionActionsMenuButton {
            objectName: "liveActionsMenuButton"
            visible: root.live.statusRight === "menu"
            menuModel: root.viewModel.liveMenu
        }
    }

    ProgressRow {
        objectName: "liveProcessingRow"
        visible: root.live.showsProcessingRow
        text: root.live.processingText
    }
    ProgressRow {
        objectName: "liveRegeneratingRow"
        visible: root.live.showsRegeneratingRow
        text: "Regenerating AI summary..."
    }
    ColumnLayout {
        objectName: "liveSessionHeader"
        visible: root.live.showsHeader
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        spacing: 2
        Text {
            objectName: "liveSessionName"
            Layout.fillWidth: true
            text: root.live.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: Theme.headlineSize
            font.bold: true
            color: Theme.primaryText
        }
        Row {
            spacing: 4
            Repeater {
                model: root.live.infoParts
                Text {
                    required property string modelData
                    objectName: "liveInfoPart"
                    text: modelData
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
        }
    }
    PlaybackBar {
        objectName: "liveAudioPlayerSection"
        visible: root.live.showsPlayer
        bar: root.live.playbackBar
    }

    // ---- content: 200 points of transcript or summary
    Flickable {
        id: liveScroll
        objectName: "liveTranscriptScrollView"
        visible: root.live.content === "live"
        Layout.fillWidth: true
        Layout.preferredHeight: 200
        clip: true
        contentWidth: width
        contentHeight: liveColumn.implicitHeight
        ScrollBar.vertical: ScrollBar {}
        NumberAnimation {
            id: scrollToEnd
            objectName: "scrollToEnd"
            target: liveScroll
            property: "contentY"
            duration: 250
            easing.type: Easing.InOutQuad
        }
        Column {
            id: liveColumn
            x: Theme.margin
            width: liveScroll.width - 2 * Theme.margin
            spacing: 4
            // One text item per piece: a new segment lays out the last piece only.
            Column {
                id: liveText
                objectName: "liveTranscriptText"
                width: parent.width
                Repeater {
                    model: root.live.transcriptChunks
                    TextEdit {
                        required property string chunk
                        objectName: "liveTranscriptChunk"
                        width: liveText.width
                        text: chunk
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 13
                        color: Theme.primaryText
                    }
                }
            }
            Text {
                objectName: "livePendingText"
                visible: root.live.showsPendingText
                width: parent.width
                text: root.live.pendingText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                font.italic: true
                color: Theme.secondaryText
            }
        }
        // After each change of the live text, not on first display, the end
        // of the transcript (not the pending text) scrolls into view; until
        // that scroll ends it follows the pieces' layout as it settles.
        property bool following: false
        Connections {
            target: root.live
            function onFullTextChanged() {
                liveScroll.following = true
                Qt.callLater(liveScroll.scrollToTranscriptEnd)
            }
        }
        Connections {
            target: liveText
            function onHeightChanged() { if (liveScroll.following) liveScroll.scrollToTranscriptEnd() }
        }
        Connections {
            target: scrollToEnd
            function onFinished() { liveScroll.following = false }
        }
        function scrollToTranscriptEnd() {
            const bottom = Math.max(0, liveText.y + liveText.height - height)
            if (bottom <= contentY && !scrollToEnd.running) {
                following = false
                return
            }
            if (scrollToEnd.running && scrollToEnd.to === bottom) return
            scrollToEnd.stop()
            scrollToEnd.to = bottom
            scrollToEnd.start()
        }
    }
    TranscriptTab {
        objectName: "liveTranscriptTab"
        visible: root.live.content === "transcript"
        Layout.fillWidth: true
        Layout.preferredHeight: 200
        viewModel: root.viewModel
        // Only while shown: a hidden copy would be laid out on every change.
        fullText: visible ? root.live.sessionTranscriptText : ""
        textObjectName: "liveSessionTranscriptText"
    }
    Rectangle {
        objectName: "liveSummaryContent"
        visible: root.live.content === "summary"
        Layout.fillWidth: true
        Layout.preferredHeight: 200
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        radius: 8
        color: Qt.rgba(1, 1, 1, 0.04)
        Flickable {
            anchors.fill: parent
            clip: true
            contentWidth: width
            contentHeight: summaryColumn.implicitHeight
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: summaryColumn
                width: parent.width
                spacing: 8
                SentimentSection {
                    objectName: "liveSentimentSection"
                    Layout.leftMargin: Theme.margin
                    Layout.rightMargin: Theme.margin
                    Layout.topMargin: 8
                    sentiments: root.live.sentiments
                }
                TextEdit {
                    objectName: "liveSummaryText"
                    visible: root.live.summaryText.length > 0
                    Layout.fillWidth: true
                    Layout.margins: Theme.margin
                    text: root.live.summaryText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 13
                    color: Theme.primaryText
                }
                ColumnLayout {
                    objectName: "noSummaryPlaceholder"
                    visible: root.live.summaryText.length === 0
                    Layout.fillWidth: true
                    Layout.margins: Theme.margin
                    spacing: 12
                    SymbolIcon {
                        Layout.alignment: Qt.AlignHCenter
                        symbol: "brain"
                        color: Theme.secondaryText
                        implicitWidth: 28
                        implicitHeight: 28
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: "No summary available"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.subheadlineSize
                        color: Theme.secondaryText
                    }
                    Text {
                        objectName: "liveSummaryErrorText"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        visible: text !== ""
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: root.live.summaryError
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.captionSize
                        color: Theme.red
                    }
                }
            }
        }
    }

    // ---- word count and Copy while recording
    RowLayout {
        objectName: "liveTranscriptFooter"
        visible: root.live.showsFooter
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Layout.bottomMargin: 8
        Text {
            objectName: "liveWordCount"
            text: root.live.wordCountText
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
        SessionButton {
            objectName: "copyLiveTranscriptButton"
            label: "Copy"
            onClicked: root.live.copyLiveTranscript()
        }
    }
    Item { Layout.fillHeight: true }
}
