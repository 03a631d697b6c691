// The popover's main view: header, middle content (live panel, browser or a
// session's detail), footer. Everything it shows comes from `viewModel`;
// names, statuses and model names are plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

Rectangle {
    id: root
    required property MenuBarViewModel viewModel
    readonly property MenuBarViewModel vm: viewModel
    width: 500
    height: 500
    color: Theme.background

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.divider
    }
    component Caption: Text {
        textFormat: Text.PlainText
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
    }
    component SymbolImage: Image {
        property string symbol
        source: Theme.icon(symbol, Theme.dark)
        sourceSize.width: 14
        sourceSize.height: 14
        fillMode: Image.PreserveAspectFit
    }

    // The popover grows when the browser needs more than its height (a
    // six-row month under two chip rows), and returns when it does not.
    // The new-session sheet needs its own height too.
    readonly property int neededHeight: Math.max(vm.content === "browser" ? Math.ceil(mainColumn.implicitHeight) : 0,
                                                 newSessionPopup.shown ? newSessionPopup.sheetHeight : 0)
    onNeededHeightChanged: vm.requestContentHeight(neededHeight)
    Component.onCompleted: vm.requestContentHeight(neededHeight)

    ColumnLayout {
        id: mainColumn
        anchors.fill: parent
        spacing: 0

        // ---- header: title and version, the centred control, source menu and Record/Stop
        Item {
            objectName: "header"
            Layout.fillWidth: true
            Layout.margins: Theme.margin
            Layout.preferredHeight: 32

            RowLayout {
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    objectName: "titleText"
                    text: "Mirel"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.headlineSize
                    font.bold: true
                    color: Theme.primaryText
                }
                Text {
                    objectName: "versionText"
                    text: vm.version
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.subheadlineSize
                    color: Theme.secondaryText
                }
            }

            TabBar {
                objectName: "modePicker"
                anchors.centerIn: parent
                width: 160
                visible: vm.headerControl === "modes"
                currentIndex: vm.sessionViewMode === "Calendar" ? 1 : 0
                onCurrentIndexChanged: vm.sessionViewMode = currentIndex === 1 ? "Calendar" : "List"
                SegmentButton { objectName: "listMode"; text: "List" }
                SegmentButton { objectName: "calendarMode"; text: "Calendar" }
            }
            TabBar {
                objectName: "tabPicker"
                anchors.centerIn: parent
                width: 200
                visible: vm.headerControl === "tabs"
                currentIndex: vm.selectedDetailTab === "AI Summary" ? 1 : 0
                onCurrentIndexChanged: vm.selectedDetailTab = currentIndex === 1 ? "AI Summary" : "Transcript"
                SegmentButton { objectName: "transcriptTab"; text: "Transcript" }
                SegmentButton { objectName: "summaryTab"; text: "AI Summary" }
            }

            RowLayout {
                id: headerRight
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8

                ToolButton {
                    objectName: "audioSourceMenuButton"
                    visible: vm.showsAudioSourceMenu
                    ToolTip.visible: hovered
                    ToolTip.text: vm.audioSourceTooltip
                    property string tooltipText: vm.audioSourceTooltip
                    Accessible.name: "Audio Source: " + vm.audioSourceTooltip
                    onClicked: sourceMenu.open()
                    contentItem: RowLayout {
                        spacing: 4
                        SymbolImage { objectName: "audioSourceSymbol"; symbol: vm.audioSourceSymbol }
                        TintedSymbol { symbol: "chevron.down"; size: 8; color: Theme.secondaryText }
                    }
                    Menu {
                        id: sourceMenu
                        objectName: "audioSourceMenu"
                        y: parent.height
                        // Wide and tall enough for every entry with its mark,
                        // inside the popover: the style's fixed width cut the
                        // longest label short.
                        margins: 4
                        width: {
                            let widest = implicitWidth
                            for (let i = 0; i < count; ++i) {
                                const entry = itemAt(i)
                                if (entry) widest = Math.max(widest, entry.implicitWidth + leftPadding + rightPadding)
                            }
                            return Math.min(widest, root.width - 2 * margins)
                        }
                        Repeater {
                            model: vm.audioSourceEntries
                            MenuItem {
                                required property int index
                                required property var modelData
                                objectName: "audioSourceEntry"
                                text: modelData.label
                                icon.source: Theme.icon(modelData.symbol, Theme.dark)
                                // The current source carries the check mark.
                                checkable: true
                                checked: vm.audioSourceTooltip === modelData.label
                                onTriggered: {
                                    vm.chooseAudioSource(index)
                                    // A click toggles the mark; the source decides it.
                                    checked = Qt.binding(() => vm.audioSourceTooltip === modelData.label)
                                }
                            }
                        }
                    }
                }

                RowLayout {
                    objectName: "loadingIndicator"
                    visible: vm.showsLoadingIndicator
                    spacing: 4
                    BusyIndicator { running: parent.visible; implicitWidth: 12; implicitHeight: 12 }
                    Caption { objectName: "loadingText"; text: "Loading model..." }
                }

                Button {
                    id: recordButton
                    objectName: "recordButton"
                    visible: !vm.showsLoadingIndicator
                    enabled: vm.recordButtonEnabled
                    ToolTip.visible: hovered && vm.recordUnavailableReason !== ""
                    ToolTip.text: vm.recordUnavailableReason
                    // The label is drawn by contentItem; the text names the
                    // button for screen readers.
                    text: vm.isRecordingActive ? "Stop" : "Record"
                    Accessible.name: text
                    Accessible.description: vm.recordUnavailableReason
                    onClicked: vm.toggleRecording()
                    background: Rectangle {
                        radius: 5
                        color: vm.isRecordingActive ? Theme.red : Theme.controlBackground
                        opacity: recordButton.enabled ? 1 : 0.5
                    }
                    contentItem: RowLayout {
                        spacing: 4
                        TintedSymbol {
                            symbol: vm.isRecordingActive ? "stop.circle.fill" : "record.circle"
                            size: 14
                            color: vm.isRecordingActive ? Theme.onAccent : Theme.primaryText
                        }
                        Text {
                            objectName: "recordButtonText"
                            text: vm.isRecordingActive ? "Stop" : "Record"
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.subheadlineSize
                            color: vm.isRecordingActive ? Theme.onAccent : Theme.primaryText
                        }
                    }
                }
            }
        }

        // ---- why Record cannot start, and the way to Settings → Models
        Rectangle {
            objectName: "recordUnavailableNotice"
            visible: vm.recordUnavailableReason !== ""
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            Layout.bottomMargin: 8
            implicitHeight: noticeColumn.implicitHeight + 16
            radius: 6
            color: Theme.controlBackground
            ColumnLayout {
                id: noticeColumn
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                Text {
                    objectName: "recordUnavailableText"
                    Layout.fillWidth: true
                    text: vm.recordUnavailableReason
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize
                    color: Theme.primaryText
                }
                Button {
                    objectName: "openModelsButton"
                    text: "Open Models Settings"
                    font.pixelSize: Theme.captionSize
                    onClicked: vm.openModelSettings()
                }
            }
        }

        Divider {}

        // ---- what a quit waits on
        ProgressRow {
            objectName: "quitStatusRow"
            visible: vm.quitStatus !== ""
            Layout.topMargin: 8
            text: vm.quitStatus
            showsCancel: vm.offersQuitAnyway
            cancelText: "Quit Anyway"
            onCancel: vm.quitAnyway()
        }

        // ---- middle content
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: browserView.visible ? browserView.implicitHeight : 0

            LiveSessionView {
                objectName: "liveView"
                anchors.fill: parent
                visible: vm.content === "live"
                viewModel: root.vm
            }

            SessionsBrowser {
                id: browserView
                objectName: "browser"
                anchors.fill: parent
                visible: vm.content === "browser"
                vm: root.vm
            }

            SessionDetailView {
                objectName: "detailView"
                anchors.fill: parent
                visible: vm.content === "detail"
                viewModel: root.vm
            }
        }

        Divider { objectName: "footerDivider" }

        // ---- footer: model and language, or the notice
        Text {
            objectName: "noModelsNotice"
            visible: vm.downloadedModels.length === 0
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignHCenter
            text: "No models downloaded"
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.orange
        }
        RowLayout {
            objectName: "modelLanguageRow"
            visible: vm.downloadedModels.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            Caption { text: "Model:" }
            ComboBox {
                id: modelPicker
                objectName: "modelPicker"
                Accessible.name: "Model"
                model: vm.downloadedModels
                textRole: "name"
                valueRole: "id"
                // Read again when the rows arrive, not only when the choice changes.
                currentIndex: count > 0 ? indexOfValue(vm.selectedModel) : -1
                font.pixelSize: Theme.captionSize
                // Sized to the model shown now, not the widest one.
                Layout.preferredWidth: Math.ceil(implicitContentWidth) + leftPadding + rightPadding
                contentItem: Text {
                    objectName: "modelPickerText"
                    leftPadding: 6
                    rightPadding: 6
                    text: modelPicker.displayText
                    textFormat: Text.PlainText
                    font: modelPicker.font
                    color: modelPicker.enabled ? Theme.primaryText : Theme.secondaryText
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                onActivated: function(index) { vm.selectedModel = valueAt(index) }
                delegate: ItemDelegate {
                    id: modelRow
                    required property int index
                    required property var modelData
                    width: ListView.view ? ListView.view.width : implicitWidth
                    highlighted: modelPicker.highlightedIndex === index
                    contentItem: Text {
                        text: modelRow.modelData.name
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.captionSize
                        color: modelRow.highlighted ? Theme.onAccent : Theme.primaryText
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Caption { text: "Language:" }
            LanguagePicker {
                labelVisible: false
                selectedLanguage: vm.selectedLanguage
                onLanguagePicked: function(code) { vm.selectedLanguage = code }
            }
        }

        Divider {}

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.margin
            ToolButton {
                objectName: "settingsButton"
                text: "Settings"
                font.pixelSize: Theme.captionSize
                onClicked: vm.openSettings()
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "quitButton"
                text: "Quit"
                // While a quit waits, asking again is not how to hurry it.
                enabled: vm.quitStatus === ""
                font.pixelSize: Theme.captionSize
                onClicked: vm.quitApp()
            }
        }
    }

    ConfirmationDialog {
        objectName: "deleteSessionDialog"
        title: "Delete Session?"
        shown: vm.browser.showDeleteSessionConfirmation
        message: vm.browser.deleteSessionMessage
        destructiveText: "Delete"
        onConfirm: vm.browser.confirmSessionDeletion()
        onCancel: vm.browser.cancelSessionDeletion()
    }
    ConfirmationDialog {
        objectName: "deleteTagDialog"
        title: "Delete Tag?"
        shown: vm.browser.showDeleteTagConfirmation
        message: vm.browser.deleteTagMessage
        destructiveText: "Delete from All Sessions"
        onConfirm: vm.browser.deleteTagFromAllSessions()
        onCancel: vm.browser.cancelTagDeletion()
    }

    ConfirmationDialog {
        objectName: "retranscribeSessionDialog"
        title: "Transcribe Again?"
        shown: vm.sessionMenu.confirmingRetranscription
        message: vm.sessionMenu.retranscriptionMessage
        destructiveText: "Transcribe"
        onConfirm: vm.sessionMenu.confirmRetranscription()
        onCancel: vm.sessionMenu.cancelRetranscription()
    }
    ConfirmationDialog {
        objectName: "retranscribeLiveSessionDialog"
        title: "Transcribe Again?"
        shown: vm.liveMenu.confirmingRetranscription
        message: vm.liveMenu.retranscriptionMessage
        destructiveText: "Transcribe"
        onConfirm: vm.liveMenu.confirmRetranscription()
        onCancel: vm.liveMenu.cancelRetranscription()
    }

    // The new-session sheet, made anew each time the "+" opens it.
    Popup {
        id: newSessionPopup
        objectName: "newSessionPopup"
        readonly property bool shown: vm.browser.showNewSessionSheet
        readonly property int sheetHeight: sheetLoader.item ? sheetLoader.item.sheetHeight : 530
        parent: Overlay.overlay
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.max(0, Math.round((parent.height - height) / 2)) : 0
        width: 450
        height: sheetHeight
        padding: 0
        modal: true
        // Escape cancels the sheet as its Cancel button does.
        closePolicy: Popup.CloseOnEscape
        focus: true
        onShownChanged: shown ? open() : close()
        onClosed: if (shown && sheetLoader.item) sheetLoader.item.model.dismiss()
        Component.onCompleted: if (shown) open()
        contentItem: Loader {
            id: sheetLoader
            active: newSessionPopup.shown
            sourceComponent: NewSessionSheet {
                creator: root.vm.newSessionCreator
                onFileDialogOpenChanged: root.vm.setFileDialogOpen(fileDialogOpen)
                Component.onDestruction: if (fileDialogOpen) root.vm.setFileDialogOpen(false)
            }
        }
    }
    // The speaker sheets of the transcript tab, once for the whole popover.
    RenameSpeakerSheet { sheets: vm.speakers }
    CreateVoiceProfileSheet { sheets: vm.speakers }
}
