// An alert with a title, an optional message, "Cancel" and one destructive
// button. It shows while `shown` is true; Escape and Cancel call `cancel`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

Dialog {
    id: dialog
    property bool shown: false
    property string message
    property string destructiveText
    signal confirm()
    signal cancel()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(360, parent ? parent.width - 40 : 360)
    modal: true
    closePolicy: Popup.CloseOnEscape
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    // Escape closes it without a button.
    onClosed: if (shown) cancel()

    Label {
        objectName: "confirmationMessage"
        width: parent ? parent.width : 0
        visible: dialog.message !== ""
        text: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            objectName: "confirmationCancel"
            text: "Cancel"
            Layout.bottomMargin: 12
            onClicked: dialog.cancel()
        }
        Button {
            id: destructive
            objectName: "confirmationDestructive"
            text: dialog.destructiveText
            Layout.bottomMargin: 12
            Layout.rightMargin: 12
            onClicked: dialog.confirm()
            // A red button with its label in the colour that reads on it.
            background: Rectangle {
                implicitWidth: 80
                implicitHeight: 24
                radius: 4
                color: destructive.down ? Qt.darker(Theme.red, 1.1) : Theme.red
            }
            contentItem: Text {
                text: destructive.text
                textFormat: Text.PlainText
                font: destructive.font
                color: Theme.onAccent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
