// A labelled switch that shows `on` and reports a flip through changedTo;
// it goes on following `on` after the user flips it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

Switch {
    id: control
    property bool on: false
    signal changedTo(bool value)
    Layout.fillWidth: true
    checked: on
    onToggled: {
        control.changedTo(checked)
        checked = Qt.binding(function() { return control.on })
    }
    indicator: Rectangle {
        objectName: "knobTrack"
        implicitWidth: 38
        implicitHeight: 22
        x: control.width - width - control.rightPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: 11
        color: control.checked ? Theme.accent : Theme.divider
        opacity: control.enabled ? 1 : 0.5
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: 18
            height: 18
            radius: 9
            color: "#ffffff"
        }
    }
    contentItem: Label {
        text: control.text
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        rightPadding: control.indicator.width + control.spacing
        elide: Text.ElideRight
    }
}
