// The settings window's content: nine tabs over their pages, 620 x 560, and
// the "Error" alert. `settings` is the window's SettingsViewModel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

Pane {
    id: root
    required property SettingsViewModel settings
    width: 620
    height: 560
    padding: 0
    background: Rectangle { color: Theme.background }
    palette.window: Theme.background
    palette.base: Theme.controlBackground
    palette.button: Theme.controlBackground
    palette.highlight: Theme.accent
    palette.mid: Theme.divider
    palette.dark: Theme.divider
    palette.light: Theme.controlBackground

    readonly property int selectedIndex: {
        const tabs = root.settings.tabs
        for (let i = 0; i < tabs.length; ++i) {
            if (tabs[i].tag === root.settings.selectedTab) return i
        }
        return -1
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: bar
            objectName: "tabBar"
            Layout.fillWidth: true
            currentIndex: root.selectedIndex
            Repeater {
                model: root.settings.tabs
                delegate: TabButton {
                    required property var modelData
                    objectName: "tab_" + modelData.tag
                    text: modelData.label
                    font.pixelSize: 11
                    width: implicitWidth
                    onClicked: root.settings.selectTab(modelData.tag)
                }
            }
        }

        StackLayout {
            objectName: "pages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: root.selectedIndex
            GeneralTab { objectName: "page_general"; settings: root.settings }
            AudioTab { objectName: "page_audio"; settings: root.settings }
            VideoTab { objectName: "page_video"; settings: root.settings }
            ModelsTab { objectName: "page_models"; settings: root.settings }
            VocabularyTab { objectName: "page_vocabulary"; settings: root.settings }
            SessionsTab { objectName: "page_sessions"; settings: root.settings }
            TagsTab { objectName: "page_tags"; settings: root.settings }
            VoicesTab { objectName: "page_voiceProfiles"; settings: root.settings }
            AiTab { objectName: "page_ai"; settings: root.settings }
        }
    }

    // Shown while showError is set and a text is there; closing clears showError.
    Connections {
        target: root.settings
        function onErrorChanged() {
            if (root.settings.errorAlertShown) errorAlert.open()
            else errorAlert.close()
        }
    }
    Component.onCompleted: if (root.settings.errorAlertShown) errorAlert.open()

    // The licence viewer: its own window while the flag is set, made fresh
    // for each opening.
    Loader {
        objectName: "modelLicensesLoader"
        active: root.settings.showModelLicenses
        sourceComponent: ModelLicensesView {
            objectName: "modelLicensesView"
            transientParent: root.Window.window
            visible: true
            onVisibleChanged: if (!visible) root.settings.showModelLicenses = false
        }
    }

    Dialog {
        id: errorAlert
        objectName: "errorAlert"
        title: "Error"
        modal: true
        anchors.centerIn: parent
        width: Math.min(400, root.width - 40)
        closePolicy: Popup.CloseOnEscape
        standardButtons: Dialog.Ok
        onClosed: root.settings.showError = false
        Label {
            objectName: "errorText"
            width: parent ? parent.width : 0
            text: root.settings.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
        }
    }
}
