// Caption-sized secondary text under a control.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Label {
    Layout.fillWidth: true
    wrapMode: Text.WordWrap
    textFormat: Text.PlainText
    font.pixelSize: 11
    color: "#6e6e73"
}
