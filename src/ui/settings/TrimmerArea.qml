// The trimmer's strip: the waveform dimmed outside the kept span, the
// cursor, the selection frame and the two handles (one handle width of room
// on each side). Drags and taps go to the trimmer's rules.
import QtQuick
import QtQuick.Controls
import Mirel.Settings
import Mirel.Shared

Item {
    id: area
    property AudioTrimmerModel trimmer
    readonly property real handleWidth: 12
    readonly property real grabMargin: 16
    readonly property real waveformWidth: width - 2 * handleWidth
    readonly property real trimStart: trimmer ? trimmer.trimStart : 0
    readonly property real trimEnd: trimmer ? trimmer.trimEnd : 1
    readonly property real cursor: trimmer ? (trimmer.isPreviewing ? trimmer.effectiveCursorPosition
                                                                    : trimmer.cursorPosition) : 0

    objectName: "trimmerArea"
    implicitHeight: 120

    Rectangle {
        x: area.handleWidth
        width: Math.max(0, area.waveformWidth)
        height: area.height
        radius: 6
        color: Qt.rgba(0, 0, 0, 0.2)
    }
    TrimmerWaveformItem {
        objectName: "trimmerWaveform"
        x: area.handleWidth
        width: Math.max(0, area.waveformWidth)
        height: area.height
        trimmer: area.trimmer
        color: Theme.accent
        spanStart: area.trimStart
        spanEnd: area.trimEnd
    }
    Rectangle {
        objectName: "leftShade"
        x: area.handleWidth
        width: Math.max(0, area.waveformWidth * area.trimStart)
        height: area.height
        color: Qt.rgba(0, 0, 0, 0.45)
    }
    Rectangle {
        objectName: "rightShade"
        x: area.handleWidth + area.waveformWidth * area.trimEnd
        width: Math.max(0, area.waveformWidth * (1 - area.trimEnd))
        height: area.height
        color: Qt.rgba(0, 0, 0, 0.45)
    }
    Item {
        objectName: "tapTarget"
        x: area.handleWidth
        width: Math.max(0, area.waveformWidth)
        height: area.height
        TapHandler {
            onTapped: function(eventPoint) {
                if (!area.trimmer) return
                const x = eventPoint.position.x
                // A press within a handle's grab margin belongs to the handle.
                const s = area.waveformWidth * area.trimStart
                const e = area.waveformWidth * area.trimEnd
                if ((x >= s - area.handleWidth - area.grabMargin && x <= s + area.grabMargin) ||
                    (x >= e - area.grabMargin && x <= e + area.handleWidth + area.grabMargin)) return
                area.trimmer.tapWaveform(x, area.waveformWidth)
            }
        }
    }
    Rectangle {
        objectName: "cursorLine"
        x: area.handleWidth + area.waveformWidth * area.cursor - width / 2
        width: 1.5
        height: area.height
        color: "white"
    }
    Rectangle {
        objectName: "selectionFrame"
        x: area.handleWidth + area.waveformWidth * area.trimStart
        width: Math.max(0, area.waveformWidth * (area.trimEnd - area.trimStart))
        height: area.height
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(1, 0.84, 0.04, 0.5)
    }

    component Handle: Rectangle {
        id: handle
        property bool start: true
        width: area.handleWidth
        height: area.height
        radius: 2
        color: "#ffd60a"
        ToolTip.visible: drag.active === false && hover.hovered
        ToolTip.text: start ? "Drag to set start point" : "Drag to set end point"
        Column {
            anchors.centerIn: parent
            spacing: 3
            Repeater {
                model: 3
                Rectangle { width: 4; height: 1.5; radius: 0.5; color: Qt.rgba(0, 0, 0, 0.5) }
            }
        }
        HoverHandler { id: hover }
        DragHandler {
            id: drag
            target: null
            margin: area.grabMargin
            dragThreshold: 1
            onCentroidChanged: {
                if (!active || !area.trimmer) return
                const p = area.mapFromItem(null, centroid.scenePosition.x, centroid.scenePosition.y)
                area.trimmer.dragHandle(handle.start, p.x, area.waveformWidth)
            }
        }
    }

    Handle {
        objectName: "startHandle"
        start: true
        x: area.handleWidth + area.waveformWidth * area.trimStart - area.handleWidth
    }
    Handle {
        objectName: "endHandle"
        start: false
        x: area.handleWidth + area.waveformWidth * area.trimEnd
    }
}
