// Speaker sentiment: the title over one row of coloured capsules, shown only
// when the session has sentiments.
import QtQuick
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ColumnLayout {
    id: section
    required property SentimentListModel sentiments
    visible: sentiments.count > 0
    spacing: 6

    Text {
        objectName: "sentimentTitle"
        text: "Speaker Sentiment"
        textFormat: Text.PlainText
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
    }
    Row {
        spacing: 6
        Repeater {
            model: section.sentiments
            Rectangle {
                required property string key
                required property string label
                required property string symbol
                required property color tint
                objectName: "sentimentCapsule"
                property string keyText: key
                property string labelText: label
                property string symbolName: symbol
                property color capsuleColor: tint
                implicitWidth: capsuleRow.implicitWidth + 16
                implicitHeight: capsuleRow.implicitHeight + 8
                radius: height / 2
                color: Qt.rgba(capsuleColor.r, capsuleColor.g, capsuleColor.b, 0.12)
                Row {
                    id: capsuleRow
                    anchors.centerIn: parent
                    spacing: 4
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: symbolName
                        color: capsuleColor
                        width: 10
                        height: 10
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: keyText
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.captionSize - 1
                        color: capsuleColor
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: labelText
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.captionSize - 1
                        font.weight: Font.Medium
                        color: capsuleColor
                    }
                }
            }
        }
    }
}
