// A titled group of a settings form; its children stack inside a rounded box.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

ColumnLayout {
    id: root
    property string title
    // Tests count sections by this, whatever their objectName.
    readonly property bool formSection: true
    default property alias content: box.data
    Layout.fillWidth: true
    spacing: 6

    Label {
        objectName: "sectionTitle"
        text: root.title
        visible: root.title !== ""
        textFormat: Text.PlainText
        font.bold: true
        color: Theme.secondaryText
        Layout.leftMargin: 4
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight + 20
        radius: 8
        color: Theme.controlBackground
        border.color: Theme.divider
        ColumnLayout {
            id: box
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 8
        }
    }
}
