// The sheet that creates a session without recording: from typed text or
// from an audio file chosen in a dialog or dropped anywhere on it. Its state
// lives in a NewSessionSheetModel made with the sheet; file names and error
// texts are plain text.
import QtCore
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

Rectangle {
    id: sheet
    required property NewSessionCreator creator
    readonly property NewSessionSheetModel model: NewSessionSheetModel { creator: sheet.creator }
    readonly property int sheetHeight: model.sheetHeight
    // The file dialog may be a window of its own that takes activation.
    readonly property bool fileDialogOpen: fileDialog.visible
    readonly property bool textMode: model.creationMode === "Text"
    readonly property color textBackground: Theme.controlBackground
    readonly property color outline: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.2)
    readonly property color quaternaryFill: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.3 * 0.25)
    // Notes and hints are still read: as readable as the secondary text.
    readonly property color tertiaryText: Theme.secondaryText

    objectName: "newSessionSheet"
    implicitWidth: 450
    implicitHeight: sheetHeight
    color: Theme.background

    component Caption: Text {
        textFormat: Text.PlainText
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
    }
    component Note: Text {
        textFormat: Text.PlainText
        font.pixelSize: Theme.captionSize
        color: sheet.tertiaryText
    }
    component AiToggle: RowLayout {
        id: toggleRow
        property alias text: box.text
        property alias checked: box.checked
        property alias toggleEnabled: box.enabled
        signal toggled(bool on)
        spacing: 4
        CheckBox {
            id: box
            font.pixelSize: Theme.subheadlineSize
            onToggled: toggleRow.toggled(checked)
        }
        Note {
            objectName: "wordHint"
            visible: box.checked && sheet.model.showsWordHint
            text: "(need %1+ words)".arg(50)
        }
    }

    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        onActivated: if (sheet.model.createEnabled) sheet.model.createAction()
    }
    Shortcut {
        sequence: "Ctrl+Escape"
        onActivated: sheet.model.dismiss()
    }

    DropArea {
        id: dropTarget
        objectName: "dropTarget"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: function(drag) { drag.accepted = sheet.model.dragEntered(drag.urls) }
        onExited: sheet.model.dragExited()
        onDropped: function(drop) {
            if (sheet.model.handleDrop(drop.urls)) drop.acceptProposedAction()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        // ---- header
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "sheetTitle"
                text: "New Session"
                textFormat: Text.PlainText
                font.pixelSize: Theme.headlineSize
                font.bold: true
                color: Theme.primaryText
            }
            Item { Layout.fillWidth: true }
            SymbolButton {
                objectName: "closeButton"
                Accessible.name: "Close"
                symbol: "xmark.circle.fill"
                size: 16
                onClicked: sheet.model.dismiss()
            }
        }

        // ---- mode picker
        TabBar {
            objectName: "creationModePicker"
            Layout.fillWidth: true
            currentIndex: sheet.textMode ? 0 : 1
            onCurrentIndexChanged: sheet.model.creationMode = currentIndex === 1 ? "Audio" : "Text"
            SegmentButton { objectName: "textModeButton"; text: "Text" }
            SegmentButton { objectName: "audioModeButton"; text: "Audio" }
        }

        // ---- title
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Caption { text: "Title (optional)" }
            TextField {
                objectName: "titleField"
                Accessible.name: "Title"
                Layout.fillWidth: true
                placeholderText: "Enter a title or leave empty for auto-generation"
                text: sheet.model.title
                onTextEdited: sheet.model.title = text
            }
        }

        // ---- text section
        ColumnLayout {
            objectName: "textSection"
            visible: sheet.textMode
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                Caption { text: "Content" }
                Item { Layout.fillWidth: true }
                Note { objectName: "wordCounter"; text: sheet.model.wordCountText }
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.minimumHeight: 150
                Layout.maximumHeight: 300
                Layout.preferredHeight: 150
                background: Rectangle {
                    radius: 8
                    color: sheet.textBackground
                    border.width: 1
                    border.color: sheet.outline
                }
                TextArea {
                    objectName: "contentEditor"
                    Accessible.name: "Transcript Text"
                    padding: 8
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    placeholderText: "Type or paste your text here..."
                    placeholderTextColor: sheet.tertiaryText
                    color: Theme.primaryText
                    background: null
                    text: sheet.model.content
                    onTextChanged: if (text !== sheet.model.content) sheet.model.content = text
                }
            }
        }

        // ---- audio section
        ColumnLayout {
            objectName: "audioSection"
            visible: !sheet.textMode
            Layout.fillWidth: true
            spacing: 12

            AbstractButton {
                id: dropZone
                objectName: "dropZone"
                Accessible.name: "Choose Audio File"
                visible: !sheet.model.hasAudioFile
                Layout.fillWidth: true
                Layout.preferredHeight: 100
                onClicked: sheet.model.chooseAudioFile()
                background: Rectangle {
                    objectName: "dropZoneBackground"
                    radius: 8
                    color: sheet.model.isDragTargeted
                           ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.08) : sheet.textBackground
                    border.width: sheet.model.isDragTargeted ? 2 : 1
                    border.color: sheet.model.isDragTargeted ? Theme.accent : sheet.outline
                    Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                }
                contentItem: Item {
                    ColumnLayout {
                        anchors.centerIn: parent
                        spacing: 8
                        TintedSymbol {
                            Layout.alignment: Qt.AlignHCenter
                            symbol: sheet.model.isDragTargeted ? "arrow.down.circle" : "square.and.arrow.down"
                            size: 22
                            color: sheet.model.isDragTargeted ? Theme.accent : Theme.secondaryText
                        }
                        Text {
                            objectName: "dropLabel"
                            Layout.alignment: Qt.AlignHCenter
                            text: sheet.model.isDragTargeted ? "Drop to import" : "Choose or Drop Audio File"
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.subheadlineSize
                            color: Theme.primaryText
                        }
                        Note {
                            Layout.alignment: Qt.AlignHCenter
                            text: "WAV, MP3, M4A, AAC, AIFF, CAF, FLAC"
                        }
                    }
                }
            }

            Rectangle {
                objectName: "fileCard"
                visible: sheet.model.hasAudioFile
                Layout.fillWidth: true
                implicitHeight: cardRow.implicitHeight + 20
                radius: 8
                color: sheet.quaternaryFill
                RowLayout {
                    id: cardRow
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 10
                    TintedSymbol { symbol: "waveform"; size: 22; color: Theme.accent }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "fileName"
                            Layout.fillWidth: true
                            text: sheet.model.audioFileName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                            font.pixelSize: Theme.subheadlineSize
                            font.weight: Font.Medium
                            color: Theme.primaryText
                        }
                        RowLayout {
                            spacing: 8
                            Caption {
                                objectName: "fileDuration"
                                visible: text !== ""
                                text: sheet.model.audioDurationText
                            }
                            Caption {
                                objectName: "fileSize"
                                visible: text !== ""
                                text: sheet.model.audioFileSizeText
                            }
                            BusyIndicator {
                                objectName: "audioInfoLoading"
                                visible: sheet.model.isLoadingAudioInfo
                                running: visible
                                implicitWidth: 14
                                implicitHeight: 14
                            }
                        }
                    }
                    SymbolButton {
                        objectName: "clearFileButton"
                        Accessible.name: "Remove Audio File"
                        symbol: "xmark.circle.fill"
                        size: 14
                        onClicked: sheet.model.clearAudioSelection()
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Caption { text: "Transcription Model" }
                ComboBox {
                    id: transcriptionModelPicker
                    objectName: "transcriptionModelPicker"
                    Accessible.name: "Transcription Model"
                    Layout.fillWidth: true
                    model: sheet.model.availableModels
                    textRole: "label"
                    valueRole: "id"
                    currentIndex: Math.max(0, indexOfValue(sheet.model.selectedModelId))
                    font.pixelSize: Theme.captionSize
                    onActivated: function(index) { sheet.model.selectedModelId = valueAt(index) }
                    delegate: ItemDelegate {
                        id: transcriptionModelRow
                        required property int index
                        required property var modelData
                        width: ListView.view ? ListView.view.width : implicitWidth
                        highlighted: transcriptionModelPicker.highlightedIndex === index
                        contentItem: Text {
                            text: transcriptionModelRow.modelData.label
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.captionSize
                            color: transcriptionModelRow.highlighted ? Theme.onAccent : Theme.primaryText
                        }
                    }
                }
                Note {
                    objectName: "laterTranscriptionNote"
                    visible: sheet.model.selectedModelId === ""
                    text: "Audio will be saved for later transcription"
                }
            }
        }

        // ---- AI part
        ColumnLayout {
            objectName: "aiOptions"
            visible: sheet.model.aiPart === "options"
            Layout.fillWidth: true
            spacing: 8
            AiToggle {
                objectName: "autoTitleToggle"
                text: "Auto-generate title"
                checked: sheet.model.autoGenerateTitle
                toggleEnabled: sheet.model.titleToggleEnabled
                visible: sheet.textMode
                onToggled: function(on) { sheet.model.autoGenerateTitle = on }
            }
            AiToggle {
                objectName: "autoSummaryToggle"
                text: "Auto-generate summary"
                checked: sheet.model.autoGenerateSummary
                visible: sheet.textMode
                onToggled: function(on) { sheet.model.autoGenerateSummary = on }
            }
            AiToggle {
                objectName: "autoTagsToggle"
                text: "Auto-generate tags"
                checked: sheet.model.autoGenerateTags
                visible: sheet.textMode
                onToggled: function(on) { sheet.model.autoGenerateTags = on }
            }
            ToolButton {
                id: instructionsHeader
                objectName: "summaryInstructionsGroup"
                property bool expanded: false
                text: (expanded ? "▾ " : "▸ ") + "Summary Instructions"
                // Said without the drawn triangle.
                Accessible.name: "Summary Instructions"
                font.pixelSize: Theme.captionSize
                onClicked: expanded = !expanded
            }
            ColumnLayout {
                visible: instructionsHeader.expanded
                Layout.fillWidth: true
                spacing: 4
                Note { text: "Extra instructions for the summary of this session." }
                TextArea {
                    objectName: "instructionsEditor"
                    Accessible.name: "Summary Instructions"
                    color: Theme.primaryText
                    Layout.fillWidth: true
                    Layout.preferredHeight: 50
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    text: sheet.model.summaryPromptRefinement
                    onTextChanged: if (text !== sheet.model.summaryPromptRefinement) sheet.model.summaryPromptRefinement = text
                    background: Rectangle {
                        radius: 6
                        color: sheet.textBackground
                        border.width: 1
                        border.color: sheet.outline
                    }
                }
            }
            Note {
                objectName: "afterTranscriptionNote"
                visible: !sheet.textMode
                text: "AI features will run after transcription completes"
            }
        }

        Rectangle {
            objectName: "aiDisabledNotice"
            visible: sheet.model.aiPart === "notice"
            Layout.fillWidth: true
            implicitHeight: noticeRow.implicitHeight + 20
            radius: 8
            color: sheet.quaternaryFill
            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.margins: 10
                TintedSymbol { symbol: "brain"; size: 14; color: sheet.tertiaryText }
                Text {
                    text: "AI features disabled"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.subheadlineSize
                    color: sheet.tertiaryText
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "enableAiButton"
                    text: "Enable in Settings"
                    font.pixelSize: Theme.captionSize
                    onClicked: sheet.model.openAISettings()
                }
            }
        }

        Item { Layout.fillHeight: true }

        // ---- buttons
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: sheet.model.dismiss()
            }
            Item { Layout.fillWidth: true }
            Button {
                id: createButton
                objectName: "createButton"
                enabled: sheet.model.createEnabled
                highlighted: true
                implicitWidth: 60 + leftPadding + rightPadding
                text: "Create"
                onClicked: sheet.model.createAction()
                // The style's highlighted fill is only a faint tint of the
                // accent: the label's own fill, so it reads on either scheme.
                background: Rectangle {
                    implicitHeight: 28
                    radius: 4
                    color: !createButton.enabled ? Theme.controlBackground
                         : createButton.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
                    border.width: createButton.enabled ? 0 : 1
                    border.color: Theme.divider
                }
                contentItem: Item {
                    implicitWidth: 60
                    implicitHeight: createLabel.implicitHeight
                    Text {
                        id: createLabel
                        anchors.centerIn: parent
                        visible: !sheet.model.isCreating
                        text: "Create"
                        textFormat: Text.PlainText
                        color: createButton.enabled ? Theme.onAccent : Theme.secondaryText
                    }
                    BusyIndicator {
                        objectName: "creatingIndicator"
                        anchors.centerIn: parent
                        visible: sheet.model.isCreating
                        running: visible
                        implicitWidth: 16
                        implicitHeight: 16
                    }
                }
            }
        }
    }

    FileDialog {
        id: fileDialog
        objectName: "audioFileDialog"
        title: "Choose Audio File"
        fileMode: FileDialog.OpenFile
        // Audio most often waits in the user's music folder.
        currentFolder: StandardPaths.writableLocation(StandardPaths.MusicLocation)
        // Filters are case-sensitive: each letter in both cases.
        nameFilters: ["Audio files (*.[wW][aA][vV] *.[mM][pP]3 *.[mM]4[aA] *.[aA][aA][cC] *.[aA][iI][fF][fF] *.[aA][iI][fF] *.[cC][aA][fF] *.[fF][lL][aA][cC])"]
        onAccepted: sheet.model.audioFileChosen(selectedFile)
    }
    Connections {
        target: sheet.model
        function onFileDialogRequested() { fileDialog.open() }
    }

    Dialog {
        id: errorAlert
        objectName: "errorAlert"
        title: "Error"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(360, parent ? parent.width - 40 : 360)
        modal: true
        closePolicy: Popup.CloseOnEscape
        readonly property bool shown: sheet.model.showError && sheet.model.creationError !== ""
        onShownChanged: shown ? open() : close()
        onClosed: if (sheet.model.showError) sheet.model.acknowledgeError()
        Label {
            objectName: "errorMessage"
            width: parent ? parent.width : 0
            text: sheet.model.creationError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: RowLayout {
            Item { Layout.fillWidth: true }
            Button {
                objectName: "errorOkButton"
                text: "OK"
                Layout.bottomMargin: 12
                Layout.rightMargin: 12
                onClicked: sheet.model.acknowledgeError()
            }
        }
    }
}
