// One session in the day list: source, name with its media symbols, time and
// words, tags and speakers, and the recording dot, processing badge or
// chevron. A tap opens it; dragging it left reveals "Delete", and a
// right-click offers "Delete"; both ask first.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

SwipeDelegate {
    id: row
    Accessible.name: row.name
    required property MenuBarViewModel vm
    required property int index
    required property string sessionId
    required property string name
    required property string sourceSymbol
    required property bool hasAudio
    required property bool hasVideo
    required property bool hasScreenshots
    required property string timeText
    required property string wordsText
    required property var tags
    required property string moreTags
    required property var speakers
    required property string moreSpeakers
    required property string trailing
    required property string statusText
    required property bool isHighlighted

    objectName: "sessionRow"
    leftPadding: Theme.margin
    rightPadding: Theme.margin
    topPadding: 8
    bottomPadding: 8
    focusPolicy: Qt.NoFocus
    onClicked: vm.selectSession(index)

    component Caption2: Text {
        textFormat: Text.PlainText
        font.pixelSize: BrowserStyle.caption2Size
        color: Theme.secondaryText
    }

    background: Rectangle {
        objectName: "rowBackground"
        color: row.isHighlighted ? BrowserStyle.highlightedRow : Theme.background
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.divider
        }
    }

    swipe.right: Rectangle {
        objectName: "swipeDeleteAction"
        width: 80
        height: row.height
        anchors.right: parent.right
        color: Theme.red
        Row {
            anchors.centerIn: parent
            spacing: 4
            TintedSymbol { anchors.verticalCenter: parent.verticalCenter; symbol: "trash"; size: 12; color: Theme.onAccent }
            Text {
                objectName: "swipeDeleteText"
                anchors.verticalCenter: parent.verticalCenter
                text: "Delete"
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: Theme.onAccent
            }
        }
        // The row takes the pointer while swiped; it reports a click here.
        SwipeDelegate.onClicked: {
            vm.browser.requestSessionDeletion(row.index)
            row.swipe.close()
        }
    }

    contentItem: RowLayout {
        spacing: 12

        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: rowMenu.popup()
        }
        Menu {
            id: rowMenu
            objectName: "rowMenu"
            MenuItem {
                objectName: "rowMenuDelete"
                text: "Delete"
                icon.source: Theme.icon("trash", Theme.dark)
                onTriggered: vm.browser.requestSessionDeletion(row.index)
            }
        }

        Item {
            Layout.preferredWidth: 24
            Layout.preferredHeight: 16
            TintedSymbol {
                objectName: "rowSourceSymbol"
                anchors.centerIn: parent
                symbol: row.sourceSymbol
                size: 14
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                Text {
                    objectName: "sessionName"
                    Layout.fillWidth: true
                    // Whole pixels: a width rounded down would elide a name that fits.
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    text: row.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: Theme.subheadlineSize
                    color: Theme.primaryText
                }
                TintedSymbol { objectName: "audioSymbol"; visible: row.hasAudio; symbol: "waveform"; size: 9; color: Theme.accent }
                TintedSymbol { objectName: "videoSymbol"; visible: row.hasVideo; symbol: "video.fill"; size: 9; color: Theme.accent }
                TintedSymbol { objectName: "screenshotSymbol"; visible: row.hasScreenshots; symbol: "camera.fill"; size: 9; color: Theme.accent }
                Item { Layout.fillWidth: true }
            }

            RowLayout {
                spacing: 4
                Text {
                    objectName: "rowTime"
                    text: row.timeText
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
                Text {
                    objectName: "rowWords"
                    visible: row.wordsText !== ""
                    text: row.wordsText
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }

            Row {
                objectName: "rowTags"
                visible: row.tags.length > 0
                spacing: 4
                Repeater {
                    model: row.tags
                    delegate: Rectangle {
                        required property string modelData
                        objectName: "rowTag"
                        property string tag: modelData
                        width: tagText.implicitWidth + 12
                        height: tagText.implicitHeight + 4
                        radius: height / 2
                        color: BrowserStyle.chipBackground
                        Caption2 {
                            id: tagText
                            objectName: "rowTagText"
                            anchors.centerIn: parent
                            text: parent.tag
                            color: Theme.primaryText
                        }
                    }
                }
                Caption2 {
                    objectName: "rowMoreTags"
                    visible: row.moreTags !== ""
                    text: row.moreTags
                }
            }

            Row {
                objectName: "rowSpeakers"
                visible: row.speakers.length > 0
                spacing: 4
                Repeater {
                    model: row.speakers
                    delegate: Rectangle {
                        required property string modelData
                        objectName: "rowSpeaker"
                        property string speaker: modelData
                        width: speakerBadge.implicitWidth + 12
                        height: speakerBadge.implicitHeight + 4
                        radius: height / 2
                        color: BrowserStyle.speakerBackground
                        SpeakerBadge {
                            id: speakerBadge
                            anchors.centerIn: parent
                            name: parent.speaker
                            color: Theme.accent
                        }
                    }
                }
                Caption2 {
                    objectName: "rowMoreSpeakers"
                    visible: row.moreSpeakers !== ""
                    text: row.moreSpeakers
                    color: Theme.accent
                }
            }
        }

        Rectangle {
            objectName: "recordingDot"
            visible: row.trailing === "recording"
            implicitWidth: 8
            implicitHeight: 8
            radius: 4
            color: Theme.red
        }
        RowLayout {
            objectName: "processingBadge"
            visible: row.trailing === "processing"
            spacing: 4
            BusyIndicator {
                running: parent.visible
                implicitWidth: 12
                implicitHeight: 12
            }
            Caption2 {
                objectName: "processingStatus"
                Layout.maximumWidth: 140
                text: row.statusText
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        TintedSymbol {
            objectName: "rowChevron"
            visible: row.trailing === "chevron"
            symbol: "chevron.right"
            size: 10
            color: BrowserStyle.tertiaryText
        }
    }
}
