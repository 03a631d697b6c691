// The Models tab: notices and licences, the built-in models, the custom
// models with the sheet that adds one, and the delete confirmation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

SettingsPage {
    id: page
    readonly property ModelsTabModel tab: settings.models

    Binding {
        target: page.tab
        property: "hostWindow"
        value: page.Window.window
    }

    FormSection {
        objectName: "licensesSection"
        Button {
            id: notices
            objectName: "noticesDisclosure"
            property bool expanded: false
            flat: true
            text: (expanded ? "\u25BE " : "\u25B8 ") + "Software Licenses && Notices"  // "&&": one literal ampersand, no mnemonic
            // Said without the drawn triangle.
            Accessible.name: "Software Licenses & Notices"
            onClicked: expanded = !expanded
        }
        ScrollView {
            id: noticesScroll
            objectName: "noticesScroll"
            visible: notices.expanded
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(400, noticesText.implicitHeight)
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            clip: true
            TextEdit {
                id: noticesText
                objectName: "noticesText"
                // Wrapped inside the view, clear of its always-shown bar.
                width: noticesScroll.availableWidth
                rightPadding: noticesScroll.ScrollBar.vertical.width + 2
                // Read again each time the group opens.
                text: notices.expanded ? page.tab.thirdPartyNotices() : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.primaryText
            }
        }
        Button {
            objectName: "viewModelLicenses"
            text: "View Model Licenses && Notices\u2026"  // "&&": one literal ampersand
            Accessible.name: "View Model Licenses & Notices\u2026"
            icon.source: Theme.icon("doc.text.magnifyingglass", Theme.dark)
            icon.color: "transparent"
            onClicked: page.tab.openModelLicenses()
        }
        HelpText {
            text: "Licenses, attribution and applicable use policies for transcription, speaker detection and AI models. Available offline."
        }
    }

    FormSection {
        objectName: "builtInSection"
        title: "Transcription Models"
        Repeater {
            objectName: "builtInRows"
            model: page.tab.builtInModels
            delegate: ModelRow {
                modelId: model.id
                name: model.name
                description: model.description
                sizeHint: model.sizeHint
                isDownloaded: model.isDownloaded
                isOnDisk: model.isOnDisk
                isDownloading: model.isDownloading
                downloadProgress: model.downloadProgress
                progressText: model.progressText
                isSelected: model.isSelected
                showsTrash: model.showsTrash
                onSelect: page.tab.selectModelAction(modelId)
                onDownload: page.tab.downloadModelTask(modelId)
                onRemove: page.tab.requestDeleteModel(modelId)
            }
        }
        HelpText { text: "Larger models are more accurate but slower and use more memory." }
    }

    FormSection {
        objectName: "customSection"
        title: "Custom Models"
        Repeater {
            objectName: "customRows"
            model: page.tab.customModels
            delegate: ModelRow {
                modelId: model.id
                name: model.name
                description: model.description
                sizeHint: model.sizeHint
                isDownloaded: model.isDownloaded
                isOnDisk: model.isOnDisk
                isDownloading: model.isDownloading
                downloadProgress: model.downloadProgress
                progressText: model.progressText
                isSelected: model.isSelected
                showsTrash: model.showsTrash
                onSelect: page.tab.selectModelAction(modelId)
                onDownload: page.tab.downloadModelTask(modelId)
                onRemove: page.tab.requestDeleteModel(modelId)
            }
        }
        Button {
            objectName: "addCustomModel"
            flat: true
            text: "Add Custom Model"
            icon.source: Theme.icon("plus.circle", Theme.dark)
            icon.color: "transparent"
            onClicked: page.tab.openAddCustomModelSheet()
        }
        HelpText { text: "Load fine-tuned Whisper models from HuggingFace or a local folder." }
    }

    Item { implicitHeight: 4 }

    Connections {
        target: page.tab
        function onDeleteConfirmationChanged() {
            if (page.tab.showDeleteModelConfirmation) deleteConfirmation.open()
            else deleteConfirmation.close()
        }
    }
    Connections {
        target: page.settings
        function onSheetsChanged() {
            if (page.settings.showAddCustomModelSheet) addSheet.open()
            else addSheet.close()
        }
    }

    Dialog {
        id: deleteConfirmation
        objectName: "deleteModelConfirmation"
        title: "Delete Model?"
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 400
        closePolicy: Popup.CloseOnEscape
        onClosed: page.tab.cancelDeleteModel()
        Label {
            objectName: "deleteModelMessage"
            width: parent ? parent.width : 0
            text: page.tab.deleteConfirmationMessage
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
        }
        footer: RowLayout {
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelDeleteModel"
                text: "Cancel"
                onClicked: page.tab.cancelDeleteModel()
            }
            Button {
                objectName: "confirmDeleteModel"
                text: "Delete"
                palette.buttonText: Theme.red
                onClicked: page.tab.confirmDeleteModel()
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
            }
        }
    }

    AddCustomModelSheet {
        id: addSheet
        sheet: page.tab.addCustomModelSheet
        onClosed: page.tab.closeAddCustomModelSheet()
    }
}
