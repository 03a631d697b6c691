// The Audio tab: default source, large-room mode, noise gate, speaker
// detection with its tuning and counts, permissions and audio storage.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings

SettingsPage {
    id: page
    readonly property AudioTabViewModel audio: settings.audio

    FormSection {
        title: "Default Audio Source"
        Label { text: "Source"; textFormat: Text.PlainText }
        Repeater {
            model: page.audio.sourceRows
            delegate: RadioButton {
                required property var modelData
                objectName: "source_" + modelData.value
                text: modelData.label
                autoExclusive: false
                checked: page.audio.selectedSource === modelData.value
                onClicked: {
                    page.audio.selectedSource = modelData.value
                    checked = Qt.binding(function() { return page.audio.selectedSource === modelData.value })
                }
            }
        }
        HelpText { text: "Select the default audio source for new recordings." }
    }

    FormSection {
        title: "Large Room Mode"
        SettingSwitch { text: "Enable Large Room Mode"; setting: page.audio.largeRoomMode }
        HelpText {
            text: "Optimized for lecture halls and large meeting rooms where the speaker is far from the microphone. Applies audio preprocessing (noise reduction, gain boost, and low-frequency filtering) and lowers the silence gate threshold for quiet distant speech. Turn this off for close-range recordings to avoid unnecessary processing."
        }
    }

    FormSection {
        title: "Noise Gate"
        SettingSwitch {
            objectName: "silenceGateSwitch"
            text: "Enable Silence Detection"
            setting: page.audio.silenceGate
        }
        SliderRow {
            objectName: "silenceThresholdRow"
            visible: page.audio.silenceGate.value
            title: "Silence Threshold"
            setting: page.audio.silenceThreshold
            valueLabel: page.audio.silenceThresholdLabel
            from: 0.005; to: 0.1; stepSize: 0.005
        }
        SliderRow {
            objectName: "minimumSpeechRow"
            visible: page.audio.silenceGate.value
            title: "Min Speech Duration"
            setting: page.audio.minimumSpeechDuration
            valueLabel: page.audio.minimumSpeechDurationLabel
            from: 0.1; to: 1.0; stepSize: 0.05
        }
        SettingSwitch {
            objectName: "hallucinationFilterSwitch"
            visible: page.audio.silenceGate.value
            text: "Filter Hallucinated Phrases"
            setting: page.audio.hallucinationFilter
        }
        HelpText {
            text: "Prevents transcription hallucinations caused by background noise and mic self-noise. Audio below the silence threshold is skipped entirely. Min Speech Duration requires audio to stay above threshold for a minimum period before activating transcription, filtering out clicks and short noise bursts. The phrase filter discards common phantom text patterns (e.g. \"Thanks for watching\") that Whisper-family models hallucinate on quiet audio."
        }
    }

    FormSection {
        title: "Speaker Detection"
        FormSwitch {
            objectName: "speakerDetectionSwitch"
            text: "Enable Speaker Detection"
            on: page.audio.speakerDetectionEnabled
            onChangedTo: function(value) { page.audio.speakerDetectionEnabled = value }
        }
        HelpText {
            text: "Automatically detect different speakers and label them in the transcript. This adds processing time after recording stops."
        }
        ColumnLayout {
            objectName: "modelNotes"
            visible: page.audio.speakerDetectionEnabled
            spacing: 4
            Layout.topMargin: 4
            HelpText { text: "Model: pyannote segmentation (ONNX)" }
            HelpText { text: "Models are ~100 MB" }
            HelpText { text: "Works best with 2+ speakers" }
        }
    }

    FormSection {
        objectName: "diarizationTuningSection"
        visible: page.audio.speakerDetectionEnabled
        title: "Diarization Tuning"
        SliderRow {
            objectName: "clusteringThresholdRow"
            title: "Clustering Threshold"
            setting: page.audio.clusteringThreshold
            valueLabel: page.audio.clusteringThresholdLabel
            from: 0.3; to: 1.0; stepSize: 0.05
            help: "Lower values create more speakers, higher values merge similar voices. Default: 0.60"
        }
        SliderRow {
            objectName: "minSegmentDurationRow"
            title: "Min Segment Duration"
            setting: page.audio.minSegmentDuration
            valueLabel: page.audio.minSegmentDurationLabel
            from: 0.5; to: 3.0; stepSize: 0.5
            help: "Minimum speech segment length for speaker embedding. Default: 1.0s"
        }
    }

    FormSection {
        objectName: "speakerCountSection"
        visible: page.audio.speakerDetectionEnabled
        title: "Speaker Count"
        Repeater {
            model: [{ "title": "Minimum Speakers", "setting": page.audio.minSpeakers, "name": "minSpeakers" },
                    { "title": "Maximum Speakers", "setting": page.audio.maxSpeakers, "name": "maxSpeakers" }]
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                Label { text: modelData.title; textFormat: Text.PlainText }
                Item { Layout.fillWidth: true }
                ComboBox {
                    objectName: modelData.name
                    Accessible.name: modelData.title
                    model: page.audio.speakerCountOptions
                    textRole: "label"
                    valueRole: "value"
                    currentIndex: Math.max(0, Math.min(10, Number(modelData.setting.value)))
                    onActivated: function(index) { modelData.setting.value = index }
                }
            }
        }
        HelpText { text: "Constrain the number of detected speakers. Use 'Auto' to let the algorithm decide." }
        Button {
            objectName: "resetDiarizationButton"
            text: "Reset to Defaults"
            flat: true
            onClicked: page.audio.resetDiarizationTuning()
        }
    }

    FormSection {
        title: "Permissions"
        PermissionRow {
            objectName: "screenRecordingRow"
            onRefreshRequested: page.settings.refreshPermissions()
            title: "Sound Server and Monitor Source"
            subtitle: "Required for system audio capture"
            granted: page.settings.hasScreenRecordingPermission
            reason: page.settings.screenRecordingStatus
        }
        HelpText {
            text: "System audio capture records other applications through the sound server (PulseAudio or PipeWire) and the monitor source of an output device."
        }
    }

    FormSection {
        title: "Audio Storage"
        SettingSwitch {
            objectName: "saveAudioSwitch"
            text: "Save Session Audio"
            setting: page.audio.saveSessionAudio
        }
        HelpText {
            text: "Save the audio recording alongside each session. Required for creating voice profiles and re-transcribing with different models. Audio is stored as AAC/M4A (~19 MB per hour of recording)."
        }
        // The lock as an image: the desktop's fonts may have no emoji.
        CaptionLabel {
            objectName: "lockNote"
            visible: page.audio.saveSessionAudio.value
            symbol: "lock.shield"
            text: "Audio files are stored locally and never leave this computer"
        }
    }
}
