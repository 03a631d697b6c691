// The session browser: the filter bar, then the month calendar, or a header
// line (the day with its navigation, or the count of results while a filter
// is active) over the sessions or an empty state.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ColumnLayout {
    id: browserView
    required property MenuBarViewModel vm
    readonly property SessionBrowser browser: vm.browser
    readonly property bool listMode: vm.sessionViewMode === "List"
    spacing: 8

    FilterBar {
        objectName: "filterBar"
        vm: browserView.vm
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
    }

    MonthCalendar {
        objectName: "monthCalendar"
        visible: !browserView.listMode
        vm: browserView.vm
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
    }

    RowLayout {
        objectName: "resultsHeader"
        visible: browserView.listMode && vm.isFilterActive
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Text {
            objectName: "resultsText"
            text: browser.resultsText
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
    }

    RowLayout {
        objectName: "dayHeader"
        visible: browserView.listMode && !vm.isFilterActive
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        SymbolButton {
            objectName: "previousDayButton"
            Accessible.name: "Previous Day"
            symbol: "chevron.left"
            onClicked: vm.goToPreviousDay()
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "dayTitle"
            text: browser.dayTitle
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
        SymbolButton {
            objectName: "nextDayButton"
            Accessible.name: "Next Day"
            symbol: "chevron.right"
            enabled: browser.canGoToNextDay
            color: enabled ? Theme.secondaryText : BrowserStyle.tertiaryText
            onClicked: vm.goToNextDay()
        }
    }

    ListView {
        id: sessionList
        objectName: "sessionList"
        visible: browserView.listMode && count > 0
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 120
        Layout.preferredHeight: 120
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: vm.filteredSessions
        ScrollBar.vertical: ScrollBar {}
        // A new search text or selection starts the list afresh.
        property string identity: browser.listIdentity
        onIdentityChanged: positionViewAtBeginning()
        delegate: SessionRow {
            vm: browserView.vm
            width: ListView.view.width
        }
    }

    // Centred in the space the list would take.
    ColumnLayout {
        id: emptyState
        objectName: "emptyState"
        visible: browserView.listMode && vm.filteredSessions.count === 0
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 150
        Layout.preferredHeight: 150
        spacing: 8
        Item { Layout.fillHeight: true }
        TintedSymbol {
            objectName: "emptySymbol"
            Layout.alignment: Qt.AlignHCenter
            symbol: browser.emptySymbol
            size: 28
            color: BrowserStyle.tertiaryText
        }
        // The texts fill the width (so does the column) and centre their lines.
        Text {
            objectName: "emptyTitle"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: browser.emptyTitle
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            color: Theme.secondaryText
        }
        Text {
            objectName: "emptySubtitle"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.margin
            Layout.rightMargin: Theme.margin
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: browser.emptySubtitle
            textFormat: Text.PlainText
            font.pixelSize: Theme.captionSize
            color: BrowserStyle.tertiaryText
        }
        Item { Layout.fillHeight: true }
    }

    // Keeps the calendar at the top.
    Item {
        visible: !sessionList.visible && !emptyState.visible
        Layout.fillHeight: true
    }
}
