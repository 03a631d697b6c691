// The General tab: hot keys, dictation, transcription language, the Voxtral
// decoder (only while Voxtral is the selected model), overlay and updates.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

SettingsPage {
    id: page
    readonly property GeneralTabViewModel general: settings.general

    FormSection {
        title: "Recording Hotkey"
        RowLayout {
            visible: !page.general.showsActionCommands
            Layout.fillWidth: true
            Label { text: "Press to record:"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            HotkeyCapsule { objectName: "recordingHotkey"; text: page.general.hotkeyText }
        }
        RowLayout {
            objectName: "recordingCommandRow"
            visible: page.general.showsActionCommands
            Layout.fillWidth: true
            Label { text: "Command to bind:"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            HotkeyCapsule { objectName: "recordingCommand"; text: page.general.recordingCommand }
            Button {
                objectName: "copyRecordingCommand"
                text: "Copy"
                Accessible.name: "Copy the recording command"
                onClicked: page.general.copyCommand(page.general.recordingCommand)
            }
        }
        HelpText {
            visible: page.general.showsActionCommands
            text: "This desktop offers no global shortcuts to applications. Bind the command to a key in the desktop's keyboard settings."
        }
        HelpText { text: "Press to start/stop recording. Creates a session with transcript." }
    }

    FormSection {
        title: "Dictate and Insert"
        FormSwitch {
            objectName: "dictateSwitch"
            text: "Enable Dictate and Insert"
            on: page.general.dictateEnabled
            onChangedTo: function(value) { page.general.dictateEnabled = value }
        }
        RowLayout {
            objectName: "dictateHotkeyRow"
            visible: page.general.dictateEnabled && !page.general.showsActionCommands
            Layout.fillWidth: true
            Label { text: "Dictate hotkey:"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            HotkeyCapsule { objectName: "dictateHotkey"; text: page.general.dictateHotkeyText }
        }
        RowLayout {
            objectName: "dictationCommandRow"
            visible: page.general.dictateEnabled && page.general.showsActionCommands
            Layout.fillWidth: true
            Label { text: "Command to bind:"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            HotkeyCapsule { objectName: "dictationCommand"; text: page.general.dictationCommand }
            Button {
                objectName: "copyDictationCommand"
                text: "Copy"
                Accessible.name: "Copy the dictation command"
                onClicked: page.general.copyCommand(page.general.dictationCommand)
            }
        }
        PermissionRow {
            objectName: "accessibilityRow"
            onRefreshRequested: page.settings.refreshPermissions()
            visible: page.general.dictateEnabled
            title: "Keyboard Input (XTEST)"
            subtitle: "The X server's XTEST extension, required to paste at the cursor"
            granted: page.settings.hasAccessibilityPermission
            reason: page.settings.accessibilityStatus
        }
        HelpText {
            text: "Hold the hotkey to record, release to transcribe and insert text at cursor. Does not create a session."
        }
    }

    FormSection {
        title: "Transcription Language"
        LanguagePicker {
            objectName: "languagePickerRow"
            selectedLanguage: page.general.selectedLanguage.value
            onLanguagePicked: function(code) { page.general.selectedLanguage.value = code }
        }
        HelpText { text: "Select a specific language or use auto-detect to identify it automatically." }
    }

    FormSection {
        objectName: "voxtralSection"
        visible: page.general.showsVoxtralSection
        title: "Voxtral Transcription"
        SliderRow {
            objectName: "temperatureRow"
            title: "Temperature"
            setting: page.general.temperature
            valueLabel: page.general.temperatureLabel
            from: 0; to: 0.8; stepSize: 0.05
        }
        HelpText {
            text: "Controls randomness in transcription output. At 0 (Greedy), the model always picks the most likely word \u2014 precise but can get stuck in repetition loops. Higher values add randomness: more varied output but may introduce errors. Recommended: 0 for short dictation, 0.1\u20130.2 for long recordings."
        }
        Button {
            id: disclosure
            objectName: "antiHallucinationDisclosure"
            property bool expanded: false
            flat: true
            text: (expanded ? "\u25BE " : "\u25B8 ") + "Anti-Hallucination Tuning"
            onClicked: expanded = !expanded
        }
        ColumnLayout {
            visible: disclosure.expanded
            Layout.fillWidth: true
            spacing: 8
            SliderRow {
                objectName: "repetitionPenaltyRow"
                title: "Repetition Penalty"
                setting: page.general.repetitionPenalty
                valueLabel: page.general.repetitionPenaltyLabel
                from: 1.0; to: 3.0; stepSize: 0.1
            }
            SliderRow {
                objectName: "repetitionWindowRow"
                title: "Repetition Window"
                setting: page.general.repetitionWindow
                valueLabel: page.general.repetitionWindowLabel
                from: 5; to: 200; stepSize: 5
            }
            SliderRow {
                objectName: "bigramsRow"
                title: "Max Consecutive Bigrams"
                setting: page.general.maxConsecutiveBigrams
                valueLabel: page.general.bigramsLabel
                from: 1; to: 5; stepSize: 1
            }
            HelpText {
                text: "Repetition Penalty reduces the probability of recently-used tokens (1.0 = off, higher = stronger). Repetition Window controls how many recent tokens are checked. Max Consecutive Bigrams limits how many times the same two-word pair can repeat before being blocked. Lower values are more aggressive at preventing loops."
            }
        }
    }

    FormSection {
        title: "Recording Overlay"
        SettingSwitch {
            objectName: "stealthSwitch"
            text: "Stealth mode"
            setting: page.general.stealthMode
        }
        RowLayout {
            objectName: "overlayPicker"
            enabled: page.general.overlayPickerEnabled
            Layout.fillWidth: true
            Label { text: "Overlay display"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            Repeater {
                model: [{ "label": "Waveform", "value": "waveform" },
                        { "label": "Live Transcription", "value": "transcription" }]
                delegate: Button {
                    required property var modelData
                    objectName: "overlayMode_" + modelData.value
                    text: modelData.label
                    checkable: false
                    highlighted: page.general.overlayMode.value === modelData.value
                    onClicked: page.general.overlayMode.value = modelData.value
                }
            }
        }
        HelpText {
            text: "Hide the overlay while recording, or choose what it displays. Waveform shows a volume level indicator. Live Transcription streams transcribed words in real time. The overlay can be dragged to reposition it."
        }
    }

    FormSection {
        objectName: "updatesSection"
        title: "Updates"
        // The package manager updates this build: no control of an updater that cannot run.
        visible: page.general.canCheckForUpdates
        FormSwitch {
            objectName: "automaticUpdatesSwitch"
            text: "Check for updates automatically"
            on: page.general.automaticallyChecksForUpdates
            onChangedTo: function(value) { page.general.automaticallyChecksForUpdates = value }
        }
        Button {
            objectName: "checkForUpdatesButton"
            text: "Check for Updates..."
            enabled: page.general.canCheckForUpdates
            onClicked: page.general.checkForUpdates()
        }
    }
}
