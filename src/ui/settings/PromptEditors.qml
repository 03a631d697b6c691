// One pair of prompts: the system prompt, the user prompt and the pair's
// "Reset to Default". Each keystroke is stored; any text is accepted.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

ColumnLayout {
    id: root
    required property SettingBinding systemPrompt
    required property SettingBinding userPrompt
    property int userMinimumHeight: 120
    // Names the editors for a screen reader ("Title " System Prompt).
    property string subject
    signal resetRequested()
    Layout.fillWidth: true
    spacing: 8

    component PromptArea: TextArea {
        required property SettingBinding setting
        Layout.fillWidth: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        font.family: "monospace"
        color: Theme.primaryText
        background: Rectangle { color: Theme.background; radius: 4; border.color: Theme.divider }
        text: setting.value
        onTextChanged: if (text !== setting.value) setting.value = text
    }

    HelpText { Layout.fillWidth: false; text: "System Prompt" }
    PromptArea {
        objectName: "systemPromptEditor"
        Accessible.name: root.subject + "System Prompt"
        setting: root.systemPrompt
        Layout.minimumHeight: 60
    }
    HelpText { Layout.fillWidth: false; text: "User Prompt" }
    PromptArea {
        objectName: "userPromptEditor"
        Accessible.name: root.subject + "User Prompt"
        setting: root.userPrompt
        Layout.minimumHeight: root.userMinimumHeight
    }
    Button {
        objectName: "resetPromptsButton"
        text: "Reset to Default"
        flat: true
        onClicked: root.resetRequested()
    }
}
