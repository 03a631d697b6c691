// Title, flexible space and the value label over a slider. A step of 1/n
// stores values on that grid (k / n); integer settings store whole numbers.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

ColumnLayout {
    id: root
    required property string title
    required property SettingBinding setting
    property string valueLabel
    property real from: 0
    property real to: 1
    property real stepSize: 0.1
    property string help
    // The stored value runs against what the slider shows (a lower value is
    // more of it): the fill grows toward the stronger end.
    property bool reversed: false
    function shown(v) { return reversed ? from + to - v : v }
    Layout.fillWidth: true
    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        Label { text: root.title; textFormat: Text.PlainText }
        Item { Layout.fillWidth: true }
        Label {
            objectName: "sliderValue"
            text: root.valueLabel
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.family: "monospace"
        }
    }
    Slider {
        id: slider
        objectName: "slider"
        Accessible.name: root.title
        Layout.fillWidth: true
        from: root.from
        to: root.to
        stepSize: root.stepSize
        snapMode: Slider.SnapAlways
        // Drawn from the theme: the groove, its fill up to the value and the
        // knob are seen against the page in both schemes.
        background: Rectangle {
            objectName: "sliderGroove"
            x: slider.leftPadding
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            implicitWidth: 200
            implicitHeight: 4
            width: slider.availableWidth
            height: implicitHeight
            radius: 2
            color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.7)
            Rectangle {
                objectName: "sliderFill"
                width: slider.visualPosition * parent.width
                height: parent.height
                radius: 2
                color: Theme.accent
            }
        }
        handle: Rectangle {
            objectName: "sliderKnob"
            x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            implicitWidth: 16
            implicitHeight: 16
            radius: 8
            color: Theme.accent
            border.width: 2
            border.color: Theme.controlBackground
        }
        value: root.shown(Number(root.setting.value))
        onMoved: {
            const stored = root.shown(value)
            // Whole steps (5, 100) store the slider's own grid value.
            if (root.stepSize >= 1) root.setting.value = Math.round(stored / root.stepSize) * root.stepSize
            else root.setting.setSteppedValue(stored, Math.round(1 / root.stepSize))
            value = Qt.binding(function() { return root.shown(Number(root.setting.value)) })
        }
    }
    HelpText {
        visible: root.help.length > 0
        text: root.help
    }
}
