// The settings window: a normal top-level window around SettingsView.
import QtQuick
import QtQuick.Window
import Mirel.Settings
import Mirel.Shared

Window {
    id: window
    required property SettingsViewModel settings
    title: "Settings"
    width: 620
    height: 560
    minimumWidth: 620
    maximumWidth: 620
    minimumHeight: 560
    maximumHeight: 560
    color: Theme.background

    SettingsView {
        objectName: "settingsView"
        anchors.fill: parent
        settings: window.settings
    }
}
