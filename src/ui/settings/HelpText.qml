// Caption-sized secondary text under a control.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

Label {
    Layout.fillWidth: true
    wrapMode: Text.WordWrap
    textFormat: Text.PlainText
    font.pixelSize: Theme.captionSize
    color: Theme.secondaryText
}
