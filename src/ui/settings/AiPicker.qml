// A label, flexible space and a picker over [{label, value}] rows. Shows the
// row at `selectedIndex` (-1: none) and reports a user's pick through
// `picked`; the owner stores it. Rows are plain text, never markup.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

RowLayout {
    id: root
    required property string title
    required property var rows
    required property int selectedIndex
    // A divider between the first row and the rest.
    property bool dividerAfterFirst: false
    property alias picker: combo
    signal picked(string value)
    Layout.fillWidth: true

    Label { text: root.title; textFormat: Text.PlainText }
    Item { Layout.fillWidth: true }
    ComboBox {
        id: combo
        objectName: "picker"
        Accessible.name: root.title
        model: root.rows
        textRole: "label"
        valueRole: "value"
        currentIndex: root.selectedIndex
        displayText: currentIndex < 0 ? "" : currentText
        Layout.preferredWidth: 240
        onActivated: function(index) {
            root.picked(root.rows[index].value)
            currentIndex = Qt.binding(function() { return root.selectedIndex })
        }
        contentItem: Text {
            objectName: "pickerText"
            leftPadding: 8
            rightPadding: combo.indicator.width + combo.spacing
            text: combo.displayText
            textFormat: Text.PlainText
            font: combo.font
            color: combo.enabled ? Theme.primaryText : Theme.secondaryText
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        delegate: ItemDelegate {
            required property int index
            required property var modelData
            objectName: "pickerRow"
            width: combo.popup.width
            highlighted: combo.highlightedIndex === index
            contentItem: Text {
                objectName: "pickerRowText"
                text: modelData.label
                textFormat: Text.PlainText
                color: highlighted ? Theme.onAccent : Theme.primaryText
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            Rectangle {
                objectName: "divider"
                visible: root.dividerAfterFirst && index === 1
                anchors.top: parent.top
                width: parent.width
                height: 1
                color: Theme.divider
            }
        }
        popup.height: Math.min(300, combo.popup.contentItem.implicitHeight + 2)
    }
}
