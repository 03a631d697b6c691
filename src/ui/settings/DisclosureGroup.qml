// A titled group that opens and closes; starts closed, and its state lives
// in the view only.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

ColumnLayout {
    id: root
    property string title
    property bool expanded: false
    default property alias content: body.data
    Layout.fillWidth: true
    spacing: 6

    ItemDelegate {
        objectName: "disclosureHeader"
        Layout.fillWidth: true
        padding: 2
        icon.source: Theme.icon(root.expanded ? "chevron.down" : "chevron.right", Theme.dark)
        icon.width: 12
        icon.height: 12
        icon.color: Theme.secondaryText
        text: root.title
        onClicked: root.expanded = !root.expanded
    }
    ColumnLayout {
        id: body
        objectName: "disclosureBody"
        visible: root.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 8
        spacing: 8
    }
}
