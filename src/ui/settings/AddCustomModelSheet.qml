// The sheet that registers a custom Whisper model from the model hub or a
// local folder: a modal dialog inside the settings window, 480 wide.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

Dialog {
    id: dialog
    property AddCustomModelSheetModel sheet
    readonly property bool local: sheet ? sheet.isLocalFolder : false

    objectName: "addCustomModelSheet"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 480
    height: local ? 320 : 370
    padding: 0
    closePolicy: Popup.CloseOnEscape
    header: null
    footer: null

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Label {
                text: "Add Custom Model"
                textFormat: Text.PlainText
                font.pixelSize: Theme.headlineSize
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelAddModel"
                flat: true
                text: "Cancel"
                onClicked: dialog.close()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.divider }

        GridLayout {
            objectName: "sheetForm"
            columns: 2
            columnSpacing: 10
            rowSpacing: 8
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 14

            Label { text: "Source"; textFormat: Text.PlainText }
            RowLayout {
                spacing: 0
                Repeater {
                    model: dialog.sheet ? dialog.sheet.modelSources : []
                    delegate: Button {
                        required property string modelData
                        objectName: "source_" + modelData.replace(" ", "")
                        text: modelData
                        highlighted: dialog.sheet && dialog.sheet.modelSource === modelData
                        onClicked: dialog.sheet.modelSource = modelData
                    }
                }
            }

            Label { text: "Display Name"; textFormat: Text.PlainText }
            TextField {
                objectName: "displayNameField"
                Accessible.name: "Display Name"
                Layout.fillWidth: true
                placeholderText: "e.g., Medical Whisper Large"
                text: dialog.sheet ? dialog.sheet.displayName : ""
                onTextEdited: dialog.sheet.displayName = text
            }

            Label { visible: dialog.local; text: "Model Folder Path"; textFormat: Text.PlainText }
            RowLayout {
                visible: dialog.local
                Layout.fillWidth: true
                TextField {
                    objectName: "localPathField"
                    Accessible.name: "Model Folder"
                    Layout.fillWidth: true
                    placeholderText: "/path/to/model/folder"
                    text: dialog.sheet ? dialog.sheet.localPath : ""
                    onTextEdited: dialog.sheet.localPath = text
                }
                Button {
                    objectName: "browseButton"
                    text: "Browse..."
                    onClicked: dialog.sheet.browseModelFolder()
                }
            }
            HelpText {
                objectName: "localCaption"
                visible: dialog.local
                Layout.columnSpan: 2
                text: "The folder must contain config.json, tokenizer.json and MLX Whisper weights (model.safetensors, weights.safetensors or weights.npz)."
            }

            Label { visible: !dialog.local; text: "HuggingFace Repo"; textFormat: Text.PlainText }
            TextField {
                objectName: "repoIdField"
                Accessible.name: "HuggingFace Repo"
                visible: !dialog.local
                Layout.fillWidth: true
                placeholderText: "e.g., my-org/my-whisper-repo"
                text: dialog.sheet ? dialog.sheet.repoId : ""
                onTextEdited: dialog.sheet.repoId = text
            }
            Label { visible: !dialog.local; text: "Model Variant"; textFormat: Text.PlainText }
            TextField {
                objectName: "variantField"
                Accessible.name: "Model Variant"
                visible: !dialog.local
                Layout.fillWidth: true
                placeholderText: "e.g., large-v3 or full folder name"
                text: dialog.sheet ? dialog.sheet.variant : ""
                onTextEdited: dialog.sheet.variant = text
            }
            Label { visible: !dialog.local; text: "Size (optional)"; textFormat: Text.PlainText }
            TextField {
                objectName: "sizeField"
                Accessible.name: "Size"
                visible: !dialog.local
                Layout.fillWidth: true
                placeholderText: "e.g., ~500MB"
                text: dialog.sheet ? dialog.sheet.sizeHint : ""
                onTextEdited: dialog.sheet.sizeHint = text
            }
            Label {
                objectName: "hubNote"
                visible: !dialog.local
                Layout.columnSpan: 2
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                linkColor: Theme.accent
                textFormat: Text.StyledText
                text: "Models must be in the MLX Whisper format: convert them with the <a href=\"https://github.com/ml-explore/mlx-examples/blob/main/whisper/convert.py\">MLX Whisper conversion script</a>."
                onLinkActivated: function(link) { Qt.openUrlExternally(link) }
            }

            Label {
                objectName: "sheetError"
                visible: dialog.sheet !== null && dialog.sheet.errorMessage !== ""
                Layout.columnSpan: 2
                Layout.fillWidth: true
                text: dialog.sheet ? dialog.sheet.errorMessage : ""
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.captionSize
                color: Theme.red
            }
            Item { Layout.columnSpan: 2; Layout.fillHeight: true }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.divider }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Item { Layout.fillWidth: true }
            Button {
                objectName: "addModelButton"
                text: "Add Model"
                highlighted: true
                enabled: dialog.sheet !== null && dialog.sheet.canAddModel
                onClicked: dialog.sheet.addCustomModel()
            }
        }
    }
}
