// A caption-sized line with a leading symbol, in the secondary colour
// unless told otherwise.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Mirel.Shared

RowLayout {
    id: root
    property string text
    property string symbol
    property color color: Theme.secondaryText
    spacing: 6
    Layout.fillWidth: true

    // Tinted in the text's colour: a thin symbol drawn in its own colours
    // loses contrast to antialiasing, a bitmap one keeps its grey.
    IconImage {
        source: root.symbol !== "" ? Theme.icon(root.symbol, Theme.dark) : ""
        visible: root.symbol !== ""
        color: root.color
        sourceSize: Qt.size(12, 12)
        Layout.preferredWidth: 12
        Layout.preferredHeight: 12
    }
    Label {
        objectName: "captionText"
        text: root.text
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.captionSize
        color: root.color
        Layout.fillWidth: true
    }
}
