// The Video tab: screen recording and the screenshot series, each with its
// settings while switched on, and the sessions folder in the file browser.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings

SettingsPage {
    id: page
    readonly property VideoTabModel video: settings.video

    FormSection {
        title: "Screen Recording"
        SettingSwitch {
            objectName: "screenRecordingSwitch"
            text: "Enable Screen Recording"
            setting: page.video.screenRecordingEnabled
        }
        HelpText { text: "Record your screen during transcription sessions. Videos are saved alongside transcripts." }
    }

    FormSection {
        visible: page.video.screenRecordingEnabled.value
        title: "Frame Rate"
        PickerRow {
            objectName: "frameRatePicker"
            title: "Frame Rate"
            setting: page.video.screenRecordingFrameRate
            rows: page.video.frameRateRows
            selectedIndex: page.video.frameRateIndex
        }
        HelpText { text: "Higher frame rates produce smoother video but larger files." }
    }

    FormSection {
        visible: page.video.screenRecordingEnabled.value
        title: "Quality"
        PickerRow {
            objectName: "qualityPicker"
            title: "Quality"
            setting: page.video.screenRecordingQuality
            rows: page.video.qualityRows
            selectedIndex: page.video.qualityIndex
        }
        ColumnLayout {
            objectName: "storageEstimate"
            spacing: 4
            HelpText { text: "Estimated storage per minute:" }
            RowLayout {
                spacing: 16
                HelpText { Layout.fillWidth: false; text: "Low: ~15 MB" }
                HelpText { Layout.fillWidth: false; text: "Medium: ~37 MB" }
                HelpText { Layout.fillWidth: false; text: "High: ~75 MB" }
            }
        }
    }

    FormSection {
        visible: page.video.screenRecordingEnabled.value
        title: "Storage"
        Button {
            objectName: "openVideosFolderButton"
            text: "Open Videos Folder"
            flat: true
            onClicked: page.video.openSessionsFolder()
        }
        HelpText { text: "Videos are stored in the application support folder alongside session data." }
    }

    FormSection {
        title: "Screenshot Series"
        SettingSwitch {
            objectName: "screenshotSeriesSwitch"
            text: "Enable Screenshot Series"
            setting: page.video.screenshotSeriesEnabled
        }
        HelpText { text: "Capture periodic screenshots during recording sessions. Screenshots are saved as JPEG files." }
    }

    FormSection {
        visible: page.video.screenshotSeriesEnabled.value
        title: "Interval"
        PickerRow {
            objectName: "intervalPicker"
            title: "Capture Interval"
            setting: page.video.screenshotInterval
            rows: page.video.intervalRows
            selectedIndex: page.video.intervalIndex
        }
        HelpText { text: "Lower intervals capture more detail but use more storage (~200-500 KB per screenshot)." }
    }

    FormSection {
        visible: page.video.screenshotSeriesEnabled.value
        title: "Screenshot Storage"
        Button {
            objectName: "openScreenshotsFolderButton"
            text: "Open Screenshots Folder"
            flat: true
            onClicked: page.video.openSessionsFolder()
        }
        HelpText { text: "Screenshots are stored in per-session subfolders within the sessions directory." }
    }
}
