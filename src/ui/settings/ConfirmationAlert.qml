// A confirmation alert over the whole window: title, plain-text message,
// "Cancel" and one destructive button. `shown` follows the state that asks
// for it; either button closes it and reports which one was pressed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

Dialog {
    id: alert
    property bool shown: false
    property string message
    property string confirmText: "Delete"
    signal cancelled()
    signal confirmed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(400, (parent ? parent.width : 400) - 40)
    modal: true
    // Over the overlay it inherits no palette from the form: the window's dark one.
    palette.window: Theme.controlBackground
    palette.base: Theme.controlBackground
    palette.button: Theme.background
    palette.mid: Theme.divider
    palette.dark: Theme.divider
    palette.light: Theme.controlBackground
    closePolicy: Popup.CloseOnEscape
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onRejected: alert.cancelled()

    Label {
        objectName: "alertMessage"
        width: parent ? parent.width : 0
        visible: alert.message.length > 0
        text: alert.message
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "alertCancel"
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "alertConfirm"
            text: alert.confirmText
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            contentItem: Label {
                text: parent.text
                textFormat: Text.PlainText
                color: Theme.red
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: {
                alert.close()
                alert.confirmed()
            }
        }
    }
}
