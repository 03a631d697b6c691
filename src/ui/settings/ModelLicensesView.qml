// "Model Licenses & Notices": every model family's licence documents, read
// from the licence folder. A modal window of its own, 920 x 660, transient
// for the settings window; "Done" and Escape close it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Mirel.Settings
import Mirel.Shared

Window {
    id: viewer
    title: "Model Licenses & Notices"
    width: 920
    height: 660
    minimumWidth: 920
    maximumWidth: 920
    minimumHeight: 660
    maximumHeight: 660
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    color: Theme.background

    LicenseViewerModel { id: licenses }

    // Keys go to the viewer from the start, so Escape closes it at once.
    onVisibleChanged: if (visible) requestActivate()

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: viewer.close()
    }

    Pane {
        anchors.fill: parent
        padding: 0
        background: Rectangle { color: Theme.background }
        palette.window: Theme.background
        palette.base: Theme.controlBackground
        palette.button: Theme.controlBackground
        palette.highlight: Theme.accent

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                Label {
                    text: "Model Licenses & Notices"
                    textFormat: Text.PlainText
                    font.pixelSize: 20
                    font.bold: true
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "licensesDone"
                    text: "Done"
                    onClicked: viewer.close()
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.divider }

            SplitView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                orientation: Qt.Horizontal

                ListView {
                    objectName: "licenseList"
                    SplitView.minimumWidth: 200
                    SplitView.preferredWidth: 230
                    SplitView.maximumWidth: 280
                    clip: true
                    model: licenses.entries
                    currentIndex: licenses.selectedIndex
                    delegate: ItemDelegate {
                        id: entry
                        required property var modelData
                        required property int index
                        objectName: "licenseEntry_" + modelData.id
                        width: ListView.view.width
                        highlighted: ListView.isCurrentItem
                        onClicked: licenses.selection = modelData.id
                        contentItem: ColumnLayout {
                            spacing: 4
                            // On the accent's fill of the current entry, its on-accent colour.
                            Label {
                                text: modelData.name
                                textFormat: Text.PlainText
                                color: entry.highlighted ? Theme.onAccent : Theme.primaryText
                                Layout.topMargin: 4
                            }
                            Label {
                                text: modelData.license
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.captionSize
                                color: entry.highlighted ? Theme.onAccent : Theme.secondaryText
                                wrapMode: Text.WordWrap
                                Layout.fillWidth: true
                                Layout.bottomMargin: 4
                            }
                        }
                    }
                }

                ColumnLayout {
                    objectName: "licenseDetail"
                    SplitView.minimumWidth: 450
                    SplitView.fillWidth: true
                    spacing: 12

                    Label {
                        objectName: "entryName"
                        text: licenses.selectedEntry.name
                        textFormat: Text.PlainText
                        font.pixelSize: 17
                        font.bold: true
                        Layout.topMargin: 12
                        Layout.leftMargin: 12
                    }
                    TextEdit {
                        objectName: "entryAttribution"
                        text: licenses.selectedEntry.attribution
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        color: Theme.primaryText
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                    }
                    RowLayout {
                        Layout.leftMargin: 12
                        Label { text: "Document"; textFormat: Text.PlainText }
                        ComboBox {
                            objectName: "documentPicker"
                            Accessible.name: "Document"
                            model: licenses.documents
                            currentIndex: licenses.documentIndex
                            implicitContentWidthPolicy: ComboBox.WidestText
                            onActivated: function(index) { licenses.document = licenses.documents[index] }
                        }
                    }
                    ScrollView {
                        objectName: "documentScroll"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.bottomMargin: 12
                        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                        clip: true
                        background: Rectangle {
                            radius: 6
                            color: Qt.rgba(0.5, 0.5, 0.5, 0.35 * 0.3)
                        }
                        TextArea {
                            objectName: "documentText"
                            Accessible.name: "Document Text"
                            text: licenses.documentText
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font.family: "monospace"
                            padding: 12
                            background: null
                            color: Theme.primaryText
                        }
                    }
                }
            }

            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.divider }
            Label {
                objectName: "licensesFootnote"
                Layout.fillWidth: true
                Layout.margins: 12
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                text: "Upstream model licenses are separate from Mirel's app license. Use must comply with the applicable policies. Custom and external models have their own upstream terms. These documents are available offline."
            }
        }
    }
}
