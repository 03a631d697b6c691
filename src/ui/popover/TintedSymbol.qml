// A symbol icon drawn in one colour (its transparent parts stay transparent).
import QtQuick
import QtQuick.Controls.impl
import Mirel.Shared

IconImage {
    property string symbol
    property int size: 12
    source: Theme.icon(symbol, Theme.dark)
    sourceSize.width: size
    sourceSize.height: size
    color: Theme.secondaryText
}
