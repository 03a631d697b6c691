// The AI Summary tab: the session's Summary Instructions (while AI features
// are on), its speaker sentiment, then its summary, the AI-off notice or the
// placeholder with Generate Summary. Summaries and instructions are plain
// text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ColumnLayout {
    id: root
    required property SummaryTabViewModel tab
    required property SentimentListModel sentiments
    spacing: 8

    // ---- Summary Instructions
    ColumnLayout {
        id: instructions
        objectName: "summaryInstructionsSection"
        visible: root.tab.showsInstructions
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Layout.topMargin: 4
        spacing: 0
        // Each time the group appears the editor takes the stored text.
        onVisibleChanged: if (visible) root.tab.loadInstructions()
        Component.onCompleted: if (visible) root.tab.loadInstructions()

        ToolButton {
            objectName: "summaryInstructionsToggle"
            Accessible.name: "Summary Instructions"
            flat: true
            padding: 2
            onClicked: root.tab.isInstructionsExpanded = !root.tab.isInstructionsExpanded
            contentItem: RowLayout {
                spacing: 4
                SymbolIcon {
                    symbol: root.tab.isInstructionsExpanded ? "chevron.down" : "chevron.right"
                    color: Theme.secondaryText
                    implicitWidth: 9
                    implicitHeight: 9
                }
                SymbolIcon {
                    symbol: "text.quote"
                    color: Theme.secondaryText
                    implicitWidth: 12
                    implicitHeight: 12
                }
                Text {
                    objectName: "summaryInstructionsLabel"
                    text: "Summary Instructions"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
                SymbolIcon {
                    objectName: "summaryInstructionsCheckMark"
                    visible: root.tab.showsCheckMark
                    symbol: "checkmark.circle.fill"
                    color: Theme.green
                    implicitWidth: 10
                    implicitHeight: 10
                }
            }
        }
        ColumnLayout {
            objectName: "summaryInstructionsContent"
            visible: root.tab.isInstructionsExpanded
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 6
            Text {
                Layout.fillWidth: true
                text: "Extra instructions appended to the summary prompt for this session only."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.7)
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 60
                radius: 6
                color: Theme.controlBackground
                border.width: 1
                border.color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.2)
                clip: true
                Flickable {
                    id: editorScroll
                    anchors.fill: parent
                    anchors.margins: 4
                    contentWidth: width
                    contentHeight: editor.implicitHeight
                    ScrollBar.vertical: ScrollBar {}
                    TextEdit {
                        id: editor
                        objectName: "summaryInstructionsEditor"
                        Accessible.name: "Summary Instructions"
                        // A bare TextEdit is said as a filler, not a field to type in.
                        Accessible.role: Accessible.EditableText
                        width: editorScroll.width
                        text: root.tab.instructionsText
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        selectByMouse: true
                        font.pixelSize: 12
                        color: Theme.primaryText
                        onTextChanged: if (text !== root.tab.instructionsText) root.tab.instructionsText = text
                    }
                }
            }
            RowLayout {
                objectName: "summaryInstructionsButtons"
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "saveSummaryInstructions"
                    visible: root.tab.showsSave
                    text: "Save"
                    highlighted: true
                    font.pixelSize: Theme.captionSize
                    onClicked: root.tab.saveInstructions()
                }
                Button {
                    objectName: "clearSummaryInstructions"
                    visible: root.tab.showsClear
                    text: "Clear"
                    font.pixelSize: Theme.captionSize
                    onClicked: root.tab.clearInstructions()
                }
            }
        }
    }

    // ---- speaker sentiment, with AI features on or off
    SentimentSection {
        objectName: "summarySentimentSection"
        visible: root.tab.showsSentiments
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        sentiments: root.sentiments
    }

    // ---- the summary
    Rectangle {
        objectName: "summaryArea"
        visible: root.tab.section === "summary"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 80
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        radius: 8
        color: Qt.rgba(1, 1, 1, 0.06)
        clip: true
        Flickable {
            id: summaryScroll
            objectName: "summaryScroll"
            anchors.fill: parent
            contentWidth: width
            contentHeight: summaryText.implicitHeight
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            TextEdit {
                id: summaryText
                objectName: "summaryText"
                width: summaryScroll.width
                padding: Theme.margin
                text: root.tab.summaryText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                color: Theme.primaryText
            }
        }
    }

    // ---- AI off: the notice
    Item {
        objectName: "aiDisabledNotice"
        visible: root.tab.section === "disabled"
        Layout.fillWidth: true
        Layout.margins: Theme.margin
        implicitHeight: noticeColumn.implicitHeight
        Column {
            id: noticeColumn
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SymbolIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: "brain"
                color: Theme.secondaryText
                width: 28
                height: 28
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                objectName: "aiDisabledText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "AI features disabled"
                textFormat: Text.PlainText
                font.pixelSize: Theme.subheadlineSize
                color: Theme.secondaryText
            }
            Button {
                objectName: "enableInSettingsButton"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Enable in Settings"
                onClicked: root.tab.openAISettings()
            }
        }
    }

    // ---- no summary yet
    Item {
        id: summaryPlaceholderWidth
        objectName: "summaryPlaceholder"
        visible: root.tab.section === "placeholder"
        Layout.fillWidth: true
        Layout.margins: Theme.margin
        implicitHeight: placeholderColumn.implicitHeight
        Column {
            id: placeholderColumn
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SymbolIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: "brain"
                color: Theme.secondaryText
                width: 28
                height: 28
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                objectName: "noSummaryText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "No summary generated yet"
                textFormat: Text.PlainText
                font.pixelSize: Theme.subheadlineSize
                color: Theme.secondaryText
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                objectName: "tooShortText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                visible: root.tab.isTooShort
                text: root.tab.tooShortText
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            Button {
                id: generateButton
                objectName: "generateSummaryButton"
                text: root.tab.isGeneratingSummary ? "Generating..." : "Generate Summary"
                Accessible.name: text
                anchors.horizontalCenter: parent.horizontalCenter
                visible: !root.tab.isTooShort
                enabled: !root.tab.isGeneratingSummary
                onClicked: root.tab.generateSummary()
                background: Rectangle {
                    implicitWidth: 140
                    implicitHeight: 28
                    radius: 6
                    // Disabled only while it runs: its label says so and stays readable.
                    color: Theme.accent
                }
                contentItem: Row {
                    spacing: 6
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !root.tab.isGeneratingSummary
                        symbol: "sparkles"
                        color: Theme.onAccent
                        width: 12
                        height: 12
                    }
                    BusyIndicator {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: root.tab.isGeneratingSummary
                        running: visible
                        width: 14
                        height: 14
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        objectName: "generateSummaryLabel"
                        text: root.tab.isGeneratingSummary ? "Generating..." : "Generate Summary"
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.subheadlineSize
                        color: Theme.onAccent
                    }
                }
            }
            Text {
                objectName: "summaryErrorText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                anchors.horizontalCenter: parent.horizontalCenter
                visible: text !== ""
                width: Math.min(implicitWidth, summaryPlaceholderWidth.width)
                horizontalAlignment: Text.AlignHCenter
                text: root.tab.summaryError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.red
            }
        }
    }

    Item {
        visible: root.tab.section !== "summary"
        Layout.fillHeight: true
    }
}
