// A hot key's name on a light capsule.
import QtQuick
import QtQuick.Controls
import Mirel.Shared

Rectangle {
    property alias text: label.text
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8
    radius: 4
    color: Theme.divider
    Label {
        id: label
        objectName: "hotkeyText"
        anchors.centerIn: parent
        textFormat: Text.PlainText
    }
}
