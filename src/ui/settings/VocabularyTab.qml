// The Vocabulary tab: the custom vocabulary, its influence and length.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

SettingsPage {
    id: page
    readonly property VocabularyTabModel vocabulary: settings.vocabulary

    FormSection {
        title: "Custom Vocabulary"
        TextArea {
            objectName: "vocabularyEditor"
            Accessible.name: "Custom Vocabulary"
            Layout.fillWidth: true
            Layout.minimumHeight: 150
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            font.family: "monospace"
            color: Theme.primaryText
            background: Rectangle { color: Theme.background; radius: 4; border.color: Theme.divider }
            text: page.vocabulary.vocabularyPrompt.value
            onTextChanged: if (text !== page.vocabulary.vocabularyPrompt.value) page.vocabulary.vocabularyPrompt.value = text
        }
        HelpText { text: "Add names, technical terms, or jargon to improve recognition. One per line." }
    }

    FormSection {
        title: "Detection Settings"
        SliderRow {
            objectName: "influenceRow"
            title: "Vocabulary Influence"
            setting: page.vocabulary.vocabularyTemperature
            valueLabel: page.vocabulary.vocabularyInfluenceLabel
            from: 0; to: 0.5; stepSize: 0.05
            reversed: true
            help: "Controls how strongly vocabulary terms influence transcription. 'Strong' makes the model favor your vocabulary more aggressively, which may cause false matches. 'Weak' allows more natural transcription."
        }
    }

    FormSection {
        title: "Advanced"
        SliderRow {
            objectName: "lengthRow"
            title: "Max Vocabulary Length"
            setting: page.vocabulary.maxVocabularyLength
            valueLabel: page.vocabulary.maxVocabularyLengthLabel
            from: 100; to: 1000; stepSize: 100
            help: "Maximum number of characters for vocabulary. Increase for more terms, decrease for stronger per-term influence."
        }
        Button {
            objectName: "resetVocabularyButton"
            text: "Reset to Defaults"
            flat: true
            onClicked: page.vocabulary.resetVocabularySettings()
        }
    }
}
