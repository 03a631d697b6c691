// The transcript of the shown session: one running text below two speakers,
// else one row per segment with a speaker label (a menu) at each change of
// speaker. While editing: one text area, or one field per segment. Every
// text from the session is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

Item {
    id: tab
    required property MenuBarViewModel viewModel
    // Session.fullTranscript of the shown session.
    property string fullText
    property string textObjectName: "transcriptText"
    readonly property TranscriptEditor editor: viewModel.transcriptEditor
    readonly property bool segmentMode: editor.isSegmentMode

    Flickable {
        id: single
        objectName: "singleTextTranscript"
        anchors.fill: parent
        visible: !tab.segmentMode
        clip: true
        contentWidth: width
        contentHeight: tab.editor.isEditing ? fullEditor.implicitHeight : fullTextView.implicitHeight
        ScrollBar.vertical: ScrollBar {}
        TextEdit {
            id: fullTextView
            objectName: tab.textObjectName
            visible: !tab.editor.isEditing
            x: Theme.margin
            width: parent.width - 2 * Theme.margin
            text: single.visible && visible ? tab.fullText : ""
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 13
            color: Theme.primaryText
        }
        TextArea {
            id: fullEditor
            objectName: "transcriptFullTextEditor"
            Accessible.name: "Transcript"
            visible: tab.editor.isEditing
            x: Theme.margin
            width: parent.width - 2 * Theme.margin
            implicitHeight: Math.max(150, contentHeight + topPadding + bottomPadding)
            text: tab.editor.editedFullText
            onTextChanged: if (visible && text !== tab.editor.editedFullText) tab.editor.editedFullText = text
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            font.pixelSize: 13
            background: null
        }
    }

    ListView {
        id: rows
        objectName: "transcriptSegmentRows"
        anchors.fill: parent
        visible: tab.segmentMode
        clip: true
        model: visible ? tab.editor.rows : null
        reuseItems: true
        ScrollBar.vertical: ScrollBar {}
        delegate: Column {
            id: row
            required property int index
            required property var model
            required property string text
            required property var speakerId
            required property string label
            required property int topGap
            required property string editedText
            objectName: "transcriptSegmentRow"
            x: Theme.margin
            width: ListView.view.width - 2 * Theme.margin
            spacing: 2
            Item {
                visible: row.label !== ""
                width: parent.width
                height: visible ? row.topGap + speakerLabel.implicitHeight : 0
                SpeakerLabelMenu {
                    id: speakerLabel
                    objectName: "speakerLabel"
                    y: row.topGap
                    sheets: tab.viewModel.speakers
                    speakerId: row.speakerId
                    labelText: row.label
                }
            }
            TextEdit {
                objectName: "segmentText"
                visible: !tab.editor.isEditing
                width: parent.width
                text: row.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                color: Theme.primaryText
            }
            TextArea {
                objectName: "segmentEditor"
                Accessible.name: "Segment Text"
                visible: tab.editor.isEditing
                width: parent.width
                text: row.editedText
                onTextChanged: if (visible && text !== row.editedText) row.model.editedText = text
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                // Up to ten lines, then it scrolls inside.
                height: Math.min(implicitHeight, 10 * font.pixelSize * 1.4 + topPadding + bottomPadding)
                background: Rectangle {
                    radius: 5
                    color: "transparent"
                    border.color: Theme.divider
                }
            }
        }
    }
}
