// A symbol and a text in one colour: a status such as "Running" or "Failed".
// `tinted` false draws a symbol that brings its own colours.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Mirel.Shared

RowLayout {
    id: root
    property string symbol
    property string text
    property color color: Theme.secondaryText
    property bool tinted: true
    property int fontSize: Theme.subheadlineSize
    readonly property alias mark: icon
    spacing: 4

    IconImage {
        id: icon
        objectName: "statusMark"
        source: Theme.icon(root.symbol, Theme.dark)
        sourceSize.width: 16
        sourceSize.height: 16
        Layout.preferredWidth: 16
        Layout.preferredHeight: 16
        color: root.tinted ? root.color : "transparent"
    }
    Label {
        objectName: "statusText"
        text: root.text
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
        font.pixelSize: root.fontSize
        color: root.color
    }
}
