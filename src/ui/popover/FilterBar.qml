// The browser's top section: the record hint with "+" for a new session, the
// search field, and the tag and speaker chip rows with their shortcuts to
// the settings window. Names and tags are plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ColumnLayout {
    id: bar
    required property MenuBarViewModel vm
    readonly property SessionBrowser browser: vm.browser
    spacing: 8

    component Caption2: Text {
        textFormat: Text.PlainText
        font.pixelSize: BrowserStyle.caption2Size
        color: Theme.secondaryText
    }
    component ClearButton: AbstractButton {
        focusPolicy: Qt.NoFocus
        contentItem: Caption2 { text: "Clear" }
    }
    component ChipRow: Flickable {
        default property alias chips: row.data
        Layout.fillWidth: true
        implicitHeight: 24
        contentWidth: row.implicitWidth
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Row {
            id: row
            height: parent.height
            spacing: 6
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Text {
            objectName: "recordHint"
            text: browser.recordHint
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: BrowserStyle.tertiaryText
        }
        Item { Layout.fillWidth: true }
        SymbolButton {
            objectName: "newSessionButton"
            symbol: "plus"
            size: 12
            tip: "Create new session manually"
            onClicked: browser.showNewSessionSheet = true
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 28
        radius: 6
        color: BrowserStyle.fieldBackground
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 6
            TintedSymbol { symbol: "magnifyingglass"; size: 11 }
            TextField {
                objectName: "searchField"
                Accessible.name: "Search Sessions"
                Layout.fillWidth: true
                placeholderText: "Search sessions..."
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                text: vm.searchQuery
                onTextEdited: vm.searchQuery = text
                font.pixelSize: Theme.subheadlineSize
                background: null
                padding: 0
            }
            SymbolButton {
                objectName: "searchClearButton"
                Accessible.name: "Clear Search"
                visible: vm.searchQuery.length > 0
                symbol: "xmark.circle.fill"
                size: 11
                onClicked: vm.searchQuery = ""
            }
        }
    }

    ChipRow {
        objectName: "tagRow"
        visible: browser.showsTagRow
        SymbolButton {
            objectName: "tagManagerButton"
            anchors.verticalCenter: parent.verticalCenter
            symbol: "tag"
            size: 11
            hoverColor: Theme.accent
            tip: "Open Tag Manager"
            onClicked: browser.openTagManager()
        }
        Repeater {
            model: browser.tagChips
            delegate: Rectangle {
                id: chip
                required property string name
                required property bool selected
                required property bool hovered
                objectName: "tagChip"
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                implicitHeight: 20
                implicitWidth: chipRow.implicitWidth + 16
                width: implicitWidth
                height: implicitHeight
                radius: height / 2
                color: selected ? Theme.accent : BrowserStyle.chipBackground

                HoverHandler {
                    onHoveredChanged: {
                        if (hovered) browser.hoveredTag = chip.name
                        else if (browser.hoveredTag === chip.name) browser.hoveredTag = ""
                    }
                }
                // Under the cross, which takes its own taps.
                MouseArea {
                    anchors.fill: parent
                    onClicked: browser.toggleTagFilter(chip.name)
                }
                Accessible.role: Accessible.CheckBox
                Accessible.name: "Tag " + chip.name
                Accessible.checkable: true
                Accessible.checked: chip.selected
                Accessible.onPressAction: browser.toggleTagFilter(chip.name)
                Accessible.onToggleAction: browser.toggleTagFilter(chip.name)
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 2
                    Caption2 {
                        objectName: "tagChipText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: chip.name
                        color: chip.selected ? Theme.onAccent : Theme.primaryText
                    }
                    SymbolButton {
                        objectName: "tagChipCross"
                        Accessible.name: "Delete Tag " + chip.name
                        anchors.verticalCenter: parent.verticalCenter
                        visible: chip.hovered
                        symbol: "xmark"
                        size: 7
                        padding: 1
                        // On the accent: its on-accent colour (dark on the dark scheme's light accent).
                        color: chip.selected ? Qt.rgba(Theme.onAccent.r, Theme.onAccent.g, Theme.onAccent.b, 0.8)
                                             : Theme.secondaryText
                        onClicked: browser.requestTagDeletion(chip.name)
                    }
                }
            }
        }
        ClearButton {
            objectName: "clearTagsButton"
            Accessible.name: "Clear Tag Filter"
            anchors.verticalCenter: parent.verticalCenter
            visible: browser.hasTagSelection
            onClicked: browser.clearTagFilter()
        }
    }

    ChipRow {
        objectName: "speakerRow"
        visible: browser.showsSpeakerRow
        SymbolButton {
            objectName: "voiceProfilesButton"
            anchors.verticalCenter: parent.verticalCenter
            symbol: "person.wave.2"
            size: 11
            hoverColor: Theme.accent
            tip: "Open Voice Profile Settings"
            onClicked: browser.openVoiceProfileSettings()
        }
        Repeater {
            model: browser.speakerChips
            delegate: Rectangle {
                id: speakerChip
                required property string name
                required property bool selected
                objectName: "speakerChip"
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                width: badge.implicitWidth + 16
                height: 20
                radius: height / 2
                color: selected ? Theme.accent : BrowserStyle.speakerBackground
                MouseArea {
                    anchors.fill: parent
                    onClicked: browser.toggleSpeakerFilter(speakerChip.name)
                }
                Accessible.role: Accessible.CheckBox
                Accessible.name: "Speaker " + speakerChip.name
                Accessible.checkable: true
                Accessible.checked: speakerChip.selected
                Accessible.onPressAction: browser.toggleSpeakerFilter(speakerChip.name)
                Accessible.onToggleAction: browser.toggleSpeakerFilter(speakerChip.name)
                SpeakerBadge {
                    id: badge
                    anchors.centerIn: parent
                    spacing: 3
                    name: speakerChip.name
                    color: speakerChip.selected ? Theme.onAccent : Theme.accent
                }
            }
        }
        ClearButton {
            objectName: "clearSpeakersButton"
            Accessible.name: "Clear Speaker Filter"
            anchors.verticalCenter: parent.verticalCenter
            visible: browser.hasSpeakerSelection
            onClicked: browser.clearSpeakerFilter()
        }
    }
}
