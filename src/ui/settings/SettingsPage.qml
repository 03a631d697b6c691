// One tab's grouped form: sections stacked in a scrolling column.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Settings

ScrollView {
    id: page
    required property SettingsViewModel settings
    default property alias sections: column.data
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        id: column
        x: 16
        width: page.availableWidth - 32
        spacing: 16
        Item { implicitHeight: 4 }
    }
}
