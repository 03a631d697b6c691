// A borderless button of the session views: a symbol, optionally a label,
// and its help text as a tooltip.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ToolButton {
    id: button
    property string symbol
    property string label
    property string helpText
    property color tint: Theme.primaryText
    property int symbolSize: 12
    property int fontSize: Theme.captionSize
    flat: true
    padding: 4
    ToolTip.visible: hovered && helpText.length > 0
    ToolTip.text: helpText
    // The label when there is one, else the help text.
    Accessible.name: label.length > 0 ? label : helpText
    // Disabled: quieter, its symbol still readable on either scheme.
    readonly property color ink: enabled ? tint : Theme.secondaryText
    contentItem: RowLayout {
        spacing: 3
        SymbolIcon {
            visible: button.symbol.length > 0
            symbol: button.symbol
            color: button.ink
            implicitWidth: button.symbolSize
            implicitHeight: button.symbolSize
        }
        Text {
            visible: button.label.length > 0
            text: button.label
            textFormat: Text.PlainText
            font.pixelSize: button.fontSize
            color: button.ink
        }
    }
}
