// A plain button showing one symbol; it turns `hoverColor` under the pointer
// and shows `tip` as its help text.
import QtQuick
import QtQuick.Controls
import Mirel.Shared

AbstractButton {
    id: button
    property string symbol
    property int size: 12
    property color color: Theme.secondaryText
    property color hoverColor: color
    property string tip
    readonly property bool pointerOver: hover.hovered
    padding: 3
    implicitWidth: size + leftPadding + rightPadding
    implicitHeight: size + topPadding + bottomPadding
    focusPolicy: Qt.NoFocus
    // What a screen reader says; buttons without a tip name themselves.
    Accessible.name: tip

    HoverHandler { id: hover }
    contentItem: TintedSymbol {
        objectName: "symbol"
        symbol: button.symbol
        size: button.size
        color: button.pointerOver && button.enabled ? button.hoverColor : button.color
    }
    ToolTip.visible: tip !== "" && pointerOver
    ToolTip.text: tip
    ToolTip.delay: 400
}
