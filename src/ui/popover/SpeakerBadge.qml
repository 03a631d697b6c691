// A person symbol and a speaker name, in one colour.
import QtQuick

Row {
    id: badge
    property string name
    property color color
    spacing: 2
    TintedSymbol {
        anchors.verticalCenter: parent.verticalCenter
        symbol: "person.fill"
        size: 7
        color: badge.color
    }
    Text {
        objectName: "speakerName"
        anchors.verticalCenter: parent.verticalCenter
        text: badge.name
        textFormat: Text.PlainText
        font.pixelSize: BrowserStyle.caption2Size
        color: badge.color
    }
}
