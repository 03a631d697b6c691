// The "ellipsis.circle" button of a session actions menu. The items come
// from the menu's model and are built again each time the menu opens or its
// items change while it is open; labels are plain text.
import QtQuick
import QtQuick.Controls
import Mirel.Shared
import Mirel.Popover

SessionButton {
    id: button
    required property SessionActionsMenu menuModel
    property alias menu: popup
    symbol: "ellipsis.circle"
    symbolSize: 14
    helpText: "Session Actions"
    onClicked: popup.popup(button, 0, button.height)

    Component {
        id: itemComponent
        MenuItem {
            id: entry
            property string actionName
            property bool destructive: false
            property var menuModel
            property string symbol
            // Bound, so an open menu follows a change of scheme.
            icon.source: symbol.length > 0 ? Theme.icon(symbol, Theme.dark) : ""
            // A choice in a submenu closes the whole menu, not only its submenu.
            onTriggered: {
                popup.dismiss()
                menuModel.trigger(actionName)
            }
            // Model names come from outside: drawn as plain text.
            // Disabled: quieter, still readable.
            contentItem: Row {
                spacing: 6
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: entry.icon.source.toString().length > 0
                    opacity: entry.enabled ? 1 : 0.6
                    source: entry.icon.source
                    sourceSize.width: 14
                    sourceSize.height: 14
                }
                Text {
                    objectName: "menuItemText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.text
                    textFormat: Text.PlainText
                    font: entry.font
                    color: !entry.enabled ? Theme.secondaryText
                         : entry.highlighted ? entry.palette.highlightedText
                         : entry.destructive ? Theme.red : entry.palette.windowText
                }
            }
        }
    }
    Component {
        id: separatorComponent
        MenuSeparator {}
    }
    Component {
        id: submenuComponent
        Menu {}
    }

    // Taken, then destroyed once: removeItem() and removeMenu() destroy as
    // well, and a rebuild of the open menu stopped halfway on a null entry.
    function clear(menu) {
        while (menu.count > 0) {
            const sub = menu.menuAt(0)
            if (sub) {
                clear(sub)
                menu.takeMenu(0)
                sub.destroy()
            } else {
                const item = menu.takeItem(0)
                if (item) item.destroy()
            }
        }
    }

    function fill(menu, entries) {
        for (let i = 0; i < entries.length; ++i) {
            const e = entries[i]
            if (e.kind === "divider") {
                menu.addItem(separatorComponent.createObject(null, { objectName: "menuDivider" }))
            } else if (e.kind === "submenu") {
                const sub = submenuComponent.createObject(menu, { title: e.label, objectName: "submenu:" + e.label })
                fill(sub, e.submenu)
                menu.addMenu(sub)
                // The item that opens the submenu carries its symbol and state.
                const holder = menu.itemAt(menu.count - 1)
                if (holder) {
                    holder.enabled = e.enabled
                    holder.objectName = "submenuItem:" + e.label
                    const symbol = e.symbol
                    if (symbol.length > 0) holder.icon.source = Qt.binding(function() { return Theme.icon(symbol, Theme.dark) })
                }
            } else {
                const item = itemComponent.createObject(null, {
                    text: e.label,
                    actionName: e.action,
                    enabled: e.enabled,
                    destructive: e.destructive,
                    menuModel: button.menuModel,
                    symbol: e.symbol,
                    objectName: "menuItem:" + (e.action.length > 0 ? e.action : e.label)
                })
                menu.addItem(item)
            }
        }
    }

    function rebuild() {
        clear(popup)
        fill(popup, button.menuModel.items)
    }

    Menu {
        id: popup
        objectName: "sessionActionsMenu"
        onAboutToShow: button.rebuild()
    }
    Connections {
        target: button.menuModel
        function onChanged() { if (popup.opened) button.rebuild() }
    }
}
