// The Voices tab: the voice profiles with their rows, the add button, tips,
// how to make profiles from recordings (with a warning per setting that is
// off) and the statistics; the add sheet, the trim sheet and the delete alert.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

SettingsPage {
    id: page
    readonly property VoiceProfileListModel voices: settings.voices
    readonly property bool hasProfiles: voices.count > 0

    // The warnings and statistics are read again each time the tab shows.
    onVisibleChanged: if (visible) voices.refresh()

    FormSection {
        objectName: "voiceProfilesSection"
        title: "Voice Profiles"

        ColumnLayout {
            objectName: "voicesEmptyState"
            visible: !page.hasProfiles
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.bottomMargin: 20
            spacing: 12
            Image {
                source: Theme.icon("person.wave.2", Theme.dark)
                sourceSize: Qt.size(40, 40)
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                text: "No Voice Profiles"
                textFormat: Text.PlainText
                font.pixelSize: Theme.headlineSize
                font.bold: true
                Layout.alignment: Qt.AlignHCenter
            }
            HelpText {
                text: "Create voice profiles to identify speakers by name in your recordings."
                horizontalAlignment: Text.AlignHCenter
            }
            Button {
                objectName: "emptyAddVoiceProfile"
                text: "Add Voice Profile"
                highlighted: true
                enabled: page.voices.canAddProfiles
                Layout.topMargin: 4
                Layout.alignment: Qt.AlignHCenter
                onClicked: page.voices.openAddProfileSheet()
            }
        }

        Repeater {
            objectName: "voiceProfileRows"
            model: page.voices
            delegate: VoiceProfileRow {
                required property string profileId
                required property string name
                required property string createdText
                required property string durationText
                required property bool hasAudioFile
                required property bool isPlaying
                Layout.fillWidth: true
                rowId: profileId
                profileName: name
                created: createdText
                duration: durationText
                hasSample: hasAudioFile
                playing: isPlaying
                onTrim: page.voices.openTrimmer(rowId)
                onTogglePlayback: page.voices.togglePlayback(rowId)
                onRemove: page.voices.requestDelete(rowId)
            }
        }

        Button {
            objectName: "addVoiceProfile"
            visible: page.hasProfiles
            flat: true
            text: "Add Voice Profile"
            icon.source: Theme.icon("plus", Theme.dark)
            icon.color: Theme.accent
            icon.width: 14
            icon.height: 14
            enabled: page.voices.canAddProfiles
            onClicked: page.voices.openAddProfileSheet()
        }
    }

    FormSection {
        objectName: "tipsSection"
        visible: page.hasProfiles
        title: "Tips"
        ColumnLayout {
            spacing: 4
            Repeater {
                model: [
                    ["Record 3-10 seconds of clear speech", "waveform"],
                    ["Speak naturally in a quiet environment", "speaker.slash"],
                    ["Profiles are matched during speaker detection", "person.2"],
                    ["All processing happens locally on this computer", "lock.shield"]
                ]
                delegate: CaptionLabel {
                    required property var modelData
                    text: modelData[0]
                    symbol: modelData[1]
                }
            }
        }
    }

    FormSection {
        objectName: "recordingsSection"
        visible: page.hasProfiles
        title: "Profiles from Recordings"
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            CaptionLabel {
                text: "Create profiles from recordings"
                symbol: "person.crop.circle.badge.plus"
            }
            HelpText {
                text: "Enable \"Save Session Audio\" in Audio settings, then after a recording with speaker detection, click on a speaker label in the transcript to create their voice profile directly from the call audio."
            }
            Repeater {
                objectName: "warnings"
                model: page.hasProfiles ? page.voices.warnings : []
                delegate: CaptionLabel {
                    required property string modelData
                    objectName: "warning"
                    text: modelData
                    symbol: "exclamationmark.triangle"
                    color: Theme.orange
                }
            }
        }
    }

    FormSection {
        objectName: "statisticsSection"
        visible: page.hasProfiles
        title: "Statistics"
        RowLayout {
            Layout.fillWidth: true
            Label { text: "Total Profiles"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "totalProfiles"
                text: page.voices.totalProfilesText
                textFormat: Text.PlainText
                color: Theme.secondaryText
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "Storage Used"; textFormat: Text.PlainText }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "storageUsed"
                text: page.voices.storageUsedText
                textFormat: Text.PlainText
                color: Theme.secondaryText
            }
        }
    }

    Item { implicitHeight: 4 }

    ConfirmationAlert {
        objectName: "deleteVoiceProfileAlert"
        title: "Delete Voice Profile?"
        message: page.voices.deleteMessage
        shown: page.settings.showDeleteProfileConfirmation
        onCancelled: page.voices.cancelDelete()
        onConfirmed: page.voices.deleteVoiceProfileAction()
    }

    AddVoiceProfileSheet {
        sheet: page.voices.addProfileSheet
        onClosed: page.voices.closeAddProfileSheet()
    }

    AudioTrimmerView {
        trimmer: page.voices.trimmer
        onClosed: page.voices.closeTrimmer()
    }
}
