// The Sessions tab: statistics, clean-up by age on request, the data
// folder, and deletion of every session, each deletion after an alert.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings
import Mirel.Shared

SettingsPage {
    id: page
    readonly property SessionsTabModel sessions: settings.sessions

    component ValueRow: RowLayout {
        property alias label: title.text
        property alias value: shown.text
        property alias valueName: shown.objectName
        Layout.fillWidth: true
        Label { id: title; textFormat: Text.PlainText }
        // Takes the rest of the row, so a figure that grows stays inside it.
        Label {
            id: shown
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            textFormat: Text.PlainText
            color: Theme.secondaryText
        }
    }

    FormSection {
        title: "Statistics"
        ValueRow { label: "Total Sessions"; valueName: "totalSessionsValue"; value: page.sessions.totalSessions }
        ValueRow {
            label: "Sessions with Video"
            valueName: "sessionsWithVideoValue"
            value: page.sessions.sessionsWithVideoCount
        }
        ValueRow { label: "Storage Used"; valueName: "storageUsedValue"; value: page.sessions.storageUsedText }
    }

    FormSection {
        title: "Storage Management"
        PickerRow {
            objectName: "retentionPicker"
            title: "Clean up sessions older than"
            setting: page.sessions.sessionRetentionDays
            rows: page.sessions.retentionRows
            selectedIndex: page.sessions.retentionIndex
        }
        Button {
            objectName: "cleanUpNowButton"
            visible: page.sessions.showsCleanUpNow
            text: "Clean Up Now"
            flat: true
            onClicked: page.sessions.cleanUpNowAction()
        }
        Button {
            objectName: "openStorageFolderButton"
            text: "Open Storage Folder"
            flat: true
            onClicked: page.sessions.openStorageFolder()
        }
        StatusLabel {
            objectName: "storageNotice"
            visible: page.sessions.storageNotice !== ""
            Layout.fillWidth: true
            symbol: "exclamationmark.triangle"
            color: Theme.red
            text: page.sessions.storageNotice
        }
        HelpText { text: "Clean Up Now deletes sessions older than the chosen age. Nothing is deleted automatically." }
    }

    FormSection {
        title: "Danger Zone"
        Button {
            id: deleteAll
            objectName: "deleteAllButton"
            text: "Delete All Sessions"
            flat: true
            contentItem: Label {
                text: deleteAll.text
                textFormat: Text.PlainText
                color: Theme.red
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: page.sessions.requestDeleteAll()
        }
        HelpText { text: "This will permanently delete all transcription sessions and cannot be undone." }
    }

    ConfirmationAlert {
        objectName: "deleteAllAlert"
        title: "Delete All Sessions?"
        message: page.sessions.deleteAllSessionsMessage
        confirmText: "Delete All"
        shown: page.settings.showDeleteConfirmation
        onCancelled: page.settings.showDeleteConfirmation = false
        onConfirmed: page.sessions.deleteAllSessions()
    }

    ConfirmationAlert {
        objectName: "cleanUpAlert"
        title: "Clean Up Sessions?"
        message: page.sessions.cleanUpMessage
        confirmText: "Delete"
        shown: page.sessions.showCleanUpConfirmation
        onCancelled: page.sessions.showCleanUpConfirmation = false
        onConfirmed: page.sessions.confirmCleanUp()
    }
}
