// The popover's main view until the full browser arrives: the record button,
// the newest sessions and Quit. Session names are plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: root
    width: 500
    height: 500
    color: "#2b2b2e"
    radius: 8

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Button {
            objectName: "recordButton"
            Layout.fillWidth: true
            text: mainView.isRecording ? "Stop Recording" : "Start Recording"
            onClicked: mainView.recordButtonClicked()
        }

        ListView {
            objectName: "sessionList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            model: mainView.sessions
            delegate: RowLayout {
                width: ListView.view.width
                Text {
                    objectName: "sessionName"
                    Layout.fillWidth: true
                    text: modelData.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: "white"
                }
                Text {
                    objectName: "sessionTime"
                    text: modelData.time
                    textFormat: Text.PlainText
                    color: "#8e8e93"
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "quitButton"
                text: "Quit"
                flat: true
                palette.buttonText: "white"
                onClicked: mainView.quitApp()
            }
        }
    }
}
