// A speaker label, "[name]" on a light accent background, that opens the
// speaker's menu: "Change Speaker" (profiles, "Custom Name…"), then the
// voice-profile entries. Entries are built when the menu opens; every text
// is plain text.
import QtQuick
import QtQuick.Controls
import Mirel.Shared
import Mirel.Popover

AbstractButton {
    id: label
    required property SpeakerSheets sheets
    required property var speakerId
    property string labelText
    Accessible.name: labelText
    implicitWidth: labelTextItem.implicitWidth + 8
    implicitHeight: labelTextItem.implicitHeight + 2
    onClicked: {
        fill()
        menu.popup(label, 0, label.height)
    }
    background: Rectangle {
        radius: 4
        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.1)
    }
    contentItem: Text {
        id: labelTextItem
        objectName: "speakerLabelText"
        x: 4
        y: 1
        text: label.labelText
        textFormat: Text.PlainText
        font.pixelSize: Theme.captionSize
        font.weight: Font.DemiBold
        color: Theme.accent
    }

    Component {
        id: itemComponent
        MenuItem {
            id: entry
            property string section
            property int entryIndex
            property bool inert: false
            enabled: !inert
            // A choice in "Change Speaker" closes the whole menu.
            onTriggered: {
                menu.dismiss()
                label.sheets.chooseMenuEntry(label.speakerId, section, entryIndex)
            }
            contentItem: Text {
                objectName: "speakerMenuItemText"
                text: (entry.checkable && entry.checked ? "✓ " : "") + entry.text
                textFormat: Text.PlainText
                font: entry.font
                color: entry.highlighted ? entry.palette.highlightedText : entry.palette.windowText
                opacity: entry.inert ? 0.6 : 1
            }
        }
    }
    Component {
        id: separatorComponent
        MenuSeparator {}
    }

    Menu {
        id: menu
        objectName: "speakerMenu"
        Menu {
            id: changeMenu
            objectName: "changeSpeakerMenu"
            title: "Change Speaker"
        }
    }

    // Taken, then destroyed once (removeItem() destroys as well).
    function clear(m, keep) {
        while (m.count > keep) {
            const item = m.takeItem(keep)
            if (item) item.destroy()
        }
    }

    function fill() {
        clear(changeMenu, 0)
        clear(menu, 1)
        const entries = sheets.menuEntries(speakerId)
        let divided = false
        for (let i = 0; i < entries.length; ++i) {
            const e = entries[i]
            const target = e.section === "change" ? changeMenu : menu
            if (e.section === "profile" && !divided) {
                menu.addItem(separatorComponent.createObject(null, { objectName: "speakerMenuDivider" }))
                divided = true
            }
            if (e.kind === "divider") {
                target.addItem(separatorComponent.createObject(null, { objectName: "changeSpeakerDivider" }))
                continue
            }
            target.addItem(itemComponent.createObject(null, {
                text: e.text, section: e.section, entryIndex: e.index,
                checkable: e.checked, checked: e.checked, inert: e.kind === "text",
                objectName: "speakerMenuEntry:" + e.kind
            }))
        }
    }
}
