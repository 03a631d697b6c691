// A label, flexible space and a picker over [{label, value}] rows bound to
// one setting. A stored value no row offers selects none and stays stored
// until the user picks a row.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings

RowLayout {
    id: root
    required property string title
    required property SettingBinding setting
    required property var rows
    // The row of the stored value, -1 for none.
    required property int selectedIndex
    property alias picker: combo
    Layout.fillWidth: true

    Label { text: root.title; textFormat: Text.PlainText }
    Item { Layout.fillWidth: true }
    ComboBox {
        id: combo
        objectName: "picker"
        Accessible.name: root.title
        model: root.rows
        textRole: "label"
        valueRole: "value"
        currentIndex: root.selectedIndex
        displayText: currentIndex < 0 ? "" : currentText
        Layout.preferredWidth: 200
        onActivated: function(index) {
            root.setting.value = root.rows[index].value
            currentIndex = Qt.binding(function() { return root.selectedIndex })
        }
    }
}
