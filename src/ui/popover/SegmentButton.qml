// One segment of the header's and sheets' segmented controls. The chosen
// segment is filled with the accent, so it stands out from the others in
// both schemes (the style's own shades differ by a few levels only).
import QtQuick
import QtQuick.Controls
import Mirel.Shared

TabButton {
    id: segment
    font.pixelSize: Theme.captionSize
    padding: 4
    background: Rectangle {
        objectName: "segmentBackground"
        implicitHeight: 22
        radius: 5
        color: segment.checked ? Theme.accent : Theme.controlBackground
        border.width: 1
        border.color: segment.checked ? Theme.accent : Theme.divider
    }
    contentItem: Text {
        objectName: "segmentText"
        text: segment.text
        font: segment.font
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: segment.checked ? Theme.onAccent : Theme.primaryText
    }
}
