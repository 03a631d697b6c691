// One month as a Monday-first grid; each day shows how many sessions passing
// the filters were created on it. Days after today cannot be picked; picking
// a day lists it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared
import Mirel.Popover

ColumnLayout {
    id: calendarView
    required property MenuBarViewModel vm
    readonly property CalendarModel calendar: vm.browser.calendar
    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        SymbolButton {
            objectName: "previousMonthButton"
            Accessible.name: "Previous Month"
            symbol: "chevron.left"
            onClicked: vm.browser.goToPreviousMonth()
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "monthTitle"
            text: calendar.monthTitle
            textFormat: Text.PlainText
            font.pixelSize: Theme.subheadlineSize
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
        SymbolButton {
            objectName: "nextMonthButton"
            Accessible.name: "Next Month"
            symbol: "chevron.right"
            enabled: calendar.canGoToNextMonth
            color: enabled ? Theme.secondaryText : BrowserStyle.tertiaryText
            onClicked: vm.browser.goToNextMonth()
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 0
        Repeater {
            model: ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
            delegate: Text {
                required property string modelData
                objectName: "weekdayLabel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                horizontalAlignment: Text.AlignHCenter
                text: modelData
                textFormat: Text.PlainText
                font.pixelSize: BrowserStyle.caption2Size
                color: BrowserStyle.tertiaryText
            }
        }
    }

    Item {
        objectName: "calendarGrid"
        Layout.fillWidth: true
        Layout.preferredHeight: calendar.gridHeight
        Grid {
            id: grid
            width: parent.width
            columns: 7
            rowSpacing: 4
            columnSpacing: 0
            Repeater {
                model: calendar
                delegate: Item {
                    id: slot
                    required property int index
                    required property bool blank
                    required property int day
                    required property int count
                    required property bool isToday
                    required property bool isSelected
                    required property bool isFuture
                    objectName: blank ? "calendarBlank" : "calendarDay"
                    width: grid.width / 7
                    height: 32

                    AbstractButton {
                        objectName: "dayButton"
                        Accessible.name: slot.count > 0 ? slot.day + ", " + slot.count + (slot.count === 1 ? " session" : " sessions") : String(slot.day)
                        visible: !slot.blank
                        anchors.fill: parent
                        enabled: !slot.isFuture
                        focusPolicy: Qt.NoFocus
                        onClicked: vm.browser.selectCalendarDay(slot.index)
                        background: Rectangle {
                            objectName: "dayCellBackground"
                            radius: 6
                            color: slot.isSelected ? Theme.accent : "transparent"
                            border.width: 1
                            border.color: slot.isToday && !slot.isSelected ? Theme.accent : "transparent"
                        }
                        contentItem: Item {
                            Column {
                                anchors.centerIn: parent
                                spacing: 2
                                Text {
                                    objectName: "dayNumber"
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    text: slot.day
                                    textFormat: Text.PlainText
                                    font.pixelSize: Theme.captionSize
                                    font.bold: slot.isToday
                                    color: slot.isFuture ? Theme.secondaryText
                                         : slot.isSelected ? Theme.onAccent
                                         : slot.isToday ? Theme.accent
                                         : Theme.primaryText
                                }
                                Text {
                                    objectName: "dayCount"
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    text: slot.count > 0 ? String(slot.count) : " "
                                    textFormat: Text.PlainText
                                    font.pixelSize: 8
                                    color: slot.isSelected ? Theme.onAccent : Theme.secondaryText
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
