// A switch bound to one setting.
import QtQuick
import Mirel.Settings

FormSwitch {
    required property SettingBinding setting
    on: setting.value
    onChangedTo: function(value) { setting.value = value }
}
