// The AI tab: the language-model switch, provider, embedded or external
// server, built-in model, output language, automatic generation and the
// prompts. Handlers run only from a user's flip or pick, never when the tab
// is drawn.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

SettingsPage {
    id: page
    readonly property AiTabModel ai: settings.ai
    readonly property color green: Theme.green

    component Busy: BusyIndicator {
        running: visible
        Layout.preferredWidth: 20
        Layout.preferredHeight: 20
    }
    component Note: StatusLabel {
        fontSize: Theme.captionSize
        Layout.fillWidth: true
    }

    FormSection {
        objectName: "aiFeaturesSection"
        title: "AI Features"
        FormSwitch {
            objectName: "llmEnabledSwitch"
            text: "Enable AI Features"
            on: page.ai.llmEnabled.value
            onChangedTo: function(value) { page.ai.setLlmEnabledByUser(value) }
        }
        HelpText { text: "Generate session titles and summaries using an LLM." }
    }

    FormSection {
        objectName: "providerSection"
        visible: page.ai.featuresOn
        title: "LLM Provider"
        AiPicker {
            objectName: "providerPicker"
            title: "Provider"
            rows: page.ai.providerRows
            selectedIndex: page.ai.providerIndex
            onPicked: function(value) { page.ai.setLlmProviderByUser(value) }
        }
        HelpText { objectName: "providerCaption"; text: page.ai.providerCaption }
    }

    FormSection {
        objectName: "embeddedServerSection"
        visible: page.ai.showEmbeddedServer
        title: "Embedded LLM Server"
        RowLayout {
            Layout.fillWidth: true
            Label { text: "LLM Server Status"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            RowLayout {
                objectName: "serverStarting"
                visible: page.ai.isStartingServer
                spacing: 4
                Busy { scale: 0.7 }
                Label { text: "Starting..."; textFormat: Text.PlainText; color: Theme.secondaryText }
            }
            StatusLabel {
                objectName: "serverRunning"
                visible: !page.ai.isStartingServer && page.ai.isRunning
                symbol: "checkmark.circle.fill.green"
                tinted: false
                text: "Running"
                color: page.green
            }
            StatusLabel {
                objectName: "serverStopped"
                visible: !page.ai.isStartingServer && !page.ai.isRunning
                symbol: "xmark.circle.fill"
                text: "Stopped"
            }
            Button {
                objectName: "startServerButton"
                visible: page.ai.showStartServerButton
                text: "Start Server"
                onClicked: page.ai.startEmbeddedServer()
            }
        }
        ColumnLayout {
            objectName: "serverErrorGroup"
            visible: page.ai.hasServerError
            Layout.topMargin: 4
            Layout.fillWidth: true
            spacing: 4
            StatusLabel { symbol: "exclamationmark.triangle"; text: "Error"; color: Theme.red }
            HelpText { objectName: "serverErrorText"; text: page.ai.serverError }
        }
        HelpText { objectName: "portCaption"; text: page.ai.portCaption }
    }

    FormSection {
        objectName: "externalServerSection"
        visible: page.ai.showExternalServer
        title: "External Server"
        TextField {
            objectName: "serverUrlField"
            Accessible.name: "Server URL"
            Layout.fillWidth: true
            placeholderText: page.ai.defaultServerUrl
            text: page.ai.externalLLMURL.value
            onTextEdited: page.ai.setExternalUrlByUser(text)
            onAccepted: page.ai.fetchExternalModels()
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "testConnectionButton"
                text: "Test Connection"
                enabled: !page.ai.isTestingConnection && page.ai.externalLLMURL.value !== ""
                onClicked: page.ai.testConnection()
            }
            Busy { objectName: "testingIndicator"; visible: page.ai.isTestingConnection; scale: 0.7 }
            StatusLabel {
                objectName: "connectedMark"
                visible: !page.ai.isTestingConnection && page.ai.connectionTestResult === true
                symbol: "checkmark.circle.fill.green"
                tinted: false
                text: "Connected"
                color: page.green
            }
            StatusLabel {
                objectName: "failedMark"
                visible: !page.ai.isTestingConnection && page.ai.connectionTestResult === false
                symbol: "xmark.circle.fill.red"
                tinted: false
                text: "Failed"
                color: Theme.red
            }
            Item { Layout.fillWidth: true }
        }
        HelpText {
            text: "Enter the base URL of your Ollama or OpenAI-compatible server. Default Ollama URL is "
                  + page.ai.defaultServerUrl + "."
        }
    }

    FormSection {
        objectName: "externalModelSection"
        visible: page.ai.showExternalServer
        title: "Model"
        TextField {
            objectName: "modelNameField"
            Accessible.name: "Model Name"
            visible: !page.ai.showExternalModelPicker
            Layout.fillWidth: true
            placeholderText: "e.g. llama3.2:latest"
            text: page.ai.externalLLMModel.value
            onTextEdited: page.ai.externalLLMModel.value = text
        }
        AiPicker {
            objectName: "externalModelPicker"
            visible: page.ai.showExternalModelPicker
            title: "Model"
            rows: page.ai.externalModelRows
            selectedIndex: page.ai.externalModelIndex
            onPicked: function(value) { page.ai.externalLLMModel.value = value }
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "fetchModelsButton"
                text: "Fetch Models"
                icon.source: Theme.icon("arrow.clockwise", Theme.dark)
                icon.width: 14
                icon.height: 14
                enabled: !page.ai.isFetchingModels && page.ai.externalLLMURL.value !== ""
                onClicked: page.ai.fetchExternalModels()
            }
            Busy { objectName: "fetchingIndicator"; visible: page.ai.isFetchingModels; scale: 0.7 }
            Item { Layout.fillWidth: true }
            FormSwitch {
                objectName: "manualEntrySwitch"
                Layout.fillWidth: false
                Accessible.name: "Enter manually"
                on: page.ai.useManualModelEntry
                onChangedTo: function(value) { page.ai.useManualModelEntry = value }
            }
            HelpText { Layout.fillWidth: false; text: "Enter manually" }
        }
        StatusLabel {
            objectName: "fetchError"
            visible: page.ai.hasFetchModelsError
            Layout.fillWidth: true
            symbol: "exclamationmark.triangle"
            text: page.ai.fetchModelsError
            color: Theme.red
            fontSize: Theme.captionSize
        }
        HelpText { text: "Choose a model from your server, or enter the model name manually." }
    }

    FormSection {
        objectName: "builtinModelSection"
        visible: page.ai.showBuiltinModel
        title: "LLM Model"
        Label {
            objectName: "builtWithLlama"
            visible: page.ai.builtWithLlama
            text: "Built with Llama"
            textFormat: Text.PlainText
            font.pixelSize: Theme.headlineSize
            font.bold: true
        }
        Button {
            objectName: "modelLicensesButton"
            // "&&" shows one ampersand: a single one marks a mnemonic.
            text: "View Model Licenses && Notices\u2026"
            Accessible.name: "View Model Licenses & Notices\u2026"  // said with one ampersand
            flat: true
            onClicked: page.ai.showModelLicensesAction()
        }
        HelpText {
            text: "AI summaries can be inaccurate or omit important information. Verify them against the source recording."
        }
        AiPicker {
            objectName: "builtinModelPicker"
            title: "Model"
            rows: page.ai.builtinModelRows
            selectedIndex: page.ai.builtinModelIndex
            enabled: page.ai.builtinModelRows.length > 0
            onPicked: function(value) { page.ai.setLlmModelByUser(value) }
        }
        StatusLabel {
            objectName: "modelSpeedWarning"
            readonly property string warning: page.ai.speedWarningFor(page.ai.llmModel.value)
            visible: warning !== ""
            Layout.fillWidth: true
            symbol: "exclamationmark.triangle"
            text: warning
            color: Theme.red
            fontSize: Theme.captionSize
        }
        RowLayout {
            objectName: "modelStatusRow"
            Layout.fillWidth: true
            Label { text: "Model Status"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "modelNotLoaded"
                visible: page.ai.modelState === "idle"
                text: page.ai.modelStateText
                textFormat: Text.PlainText
                color: Theme.secondaryText
            }
            RowLayout {
                objectName: "modelLoading"
                visible: page.ai.modelState === "loading"
                spacing: 4
                Busy { scale: 0.6 }
                Label { text: "Loading..."; textFormat: Text.PlainText; color: Theme.secondaryText }
            }
            RowLayout {
                objectName: "modelDownloading"
                visible: page.ai.modelState === "downloading"
                spacing: 4
                ProgressBar {
                    from: 0
                    to: 1
                    value: page.ai.modelDownloadProgress
                    Layout.preferredWidth: 60
                }
                Label {
                    objectName: "modelDownloadPercent"
                    text: page.ai.modelStateText
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                }
            }
            StatusLabel {
                objectName: "modelReady"
                visible: page.ai.modelState === "ready"
                symbol: "checkmark.circle.fill.green"
                tinted: false
                text: "Ready"
                color: page.green
            }
            StatusLabel {
                id: modelError
                objectName: "modelError"
                visible: page.ai.modelState === "error"
                symbol: "exclamationmark.triangle"
                text: "Error"
                color: Theme.red
            }
        }
        HelpText {
            objectName: "modelErrorText"
            visible: page.ai.modelState === "error" && text !== ""
            text: page.ai.modelStateMessage
            color: Theme.red
        }
        HelpText {
            text: "Models are downloaded automatically on first use. Larger models provide better quality but use more memory."
        }
    }

    FormSection {
        objectName: "outputLanguageSection"
        visible: page.ai.featuresOn
        title: "AI Output Language"
        AiPicker {
            objectName: "outputLanguagePicker"
            title: "Output Language"
            rows: page.ai.outputLanguageRows
            selectedIndex: page.ai.outputLanguageIndex
            dividerAfterFirst: true
            onPicked: function(value) { page.ai.summaryLanguage.value = value }
        }
        HelpText {
            text: "Choose the language for generated titles, summaries, and tags. 'Auto' uses the same language as the transcript."
        }
    }

    FormSection {
        visible: page.ai.featuresOn
        title: "Title Generation"
        SettingSwitch {
            objectName: "autoTitleSwitch"
            text: "Auto-generate session titles"
            setting: page.ai.autoGenerateTitle
        }
        HelpText { text: "Automatically generate a descriptive title based on the transcript content when recording stops." }
    }

    FormSection {
        visible: page.ai.featuresOn
        title: "Summary Generation"
        SettingSwitch {
            objectName: "autoSummarySwitch"
            text: "Auto-generate session summaries"
            setting: page.ai.autoGenerateSummary
        }
        AiPicker {
            objectName: "detailLevelPicker"
            title: "Summary Detail Level"
            rows: page.ai.detailLevelRows
            selectedIndex: page.ai.detailLevelIndex
            onPicked: function(value) { page.ai.summaryDetailLevel.value = value }
        }
        HelpText { text: "Automatically generate a structured summary of the transcript when recording stops." }
        HelpText {
            objectName: "detailLevelDescription"
            visible: page.ai.detailLevelDescription !== ""
            text: page.ai.detailLevelDescription
        }
        HelpText { text: "You can also regenerate individual sessions in a different detail level from the session context menu." }
    }

    FormSection {
        visible: page.ai.featuresOn
        title: "Tag Generation"
        SettingSwitch {
            objectName: "autoTagsSwitch"
            text: "Auto-generate session tags"
            setting: page.ai.autoGenerateTags
        }
        HelpText { text: "Automatically generate categorization tags based on the transcript content when recording stops." }
    }

    FormSection {
        visible: page.ai.featuresOn
        title: "Sentiment Analysis"
        SettingSwitch {
            objectName: "autoSentimentSwitch"
            text: "Auto-generate speaker sentiment"
            setting: page.ai.autoGenerateSentiment
        }
        HelpText { text: "Automatically analyze each speaker's sentiment (positive, negative, neutral, mixed) when recording stops." }
    }

    FormSection {
        objectName: "notesSection"
        visible: page.ai.featuresOn
        title: "Notes"
        Note { objectName: "note"; symbol: "info.circle"; text: "Requires at least 50 words in transcript" }
        Note { objectName: "note"; symbol: "clock"; text: "Processing happens after transcription completes" }
        Note { objectName: "note"; symbol: "hand.tap"; text: "You can also generate manually from session details" }
        Note { objectName: "note"; visible: page.ai.showLocalNote; symbol: "cpu"; text: "Models run locally on this computer" }
    }

    FormSection {
        objectName: "analysisPromptSection"
        visible: page.ai.featuresOn
        title: "Analysis Prompt"
        PromptEditors {
            objectName: "analysisPromptEditors"
            subject: "Analysis "
            systemPrompt: page.ai.combinedSystemPrompt
            userPrompt: page.ai.combinedUserPrompt
            userMinimumHeight: 160
            onResetRequested: page.ai.resetAnalysisPrompts()
        }
        HelpText {
            text: "This prompt generates title, summary, tags, and speaker sentiment in a single request. Use {transcript} as a placeholder. The model should respond with JSON containing \"reasoning\", \"title\", \"summary\", \"tags\", and \"sentiment\" fields. Reset to Default uses the currently selected detail level."
        }
    }

    FormSection {
        objectName: "regenerationPromptsSection"
        visible: page.ai.featuresOn
        title: "Individual Regeneration Prompts"
        DisclosureGroup {
            objectName: "titlePrompts"
            title: "Title Prompts"
            PromptEditors {
                objectName: "titlePromptEditors"
                subject: "Title "
                systemPrompt: page.ai.titleSystemPrompt
                userPrompt: page.ai.titleUserPrompt
                userMinimumHeight: 100
                onResetRequested: page.ai.resetTitlePrompts()
            }
        }
        DisclosureGroup {
            objectName: "summaryPrompts"
            title: "Summary Prompts"
            PromptEditors {
                objectName: "summaryPromptEditors"
                subject: "Summary "
                systemPrompt: page.ai.summarySystemPrompt
                userPrompt: page.ai.summaryUserPrompt
                userMinimumHeight: 120
                onResetRequested: page.ai.resetSummaryPrompts()
            }
        }
        DisclosureGroup {
            objectName: "tagsPrompts"
            title: "Tags Prompts"
            PromptEditors {
                objectName: "tagsPromptEditors"
                subject: "Tags "
                systemPrompt: page.ai.tagsSystemPrompt
                userPrompt: page.ai.tagsUserPrompt
                userMinimumHeight: 120
                onResetRequested: page.ai.resetTagsPrompts()
            }
        }
        HelpText {
            text: "These prompts are used when regenerating a single field from the context menu. Use {transcript} as a placeholder."
        }
    }
}
