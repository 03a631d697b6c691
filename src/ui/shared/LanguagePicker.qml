// The transcription-language picker: "Auto-detect", a divider, then every
// language by its capitalised name. Shows `selectedLanguage`; a choice is
// reported through `languagePicked`, the owner writes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Mirel.Shared

RowLayout {
    id: root
    property string selectedLanguage: "auto"
    property bool labelVisible: true
    signal languagePicked(string code)
    readonly property alias popupVisible: combo.popupVisible
    spacing: 6

    Text {
        visible: root.labelVisible
        text: "Language"
        color: Theme.primaryText
        font.pixelSize: Theme.captionSize
    }

    ComboBox {
        id: combo
        objectName: "languagePicker"
        Accessible.name: "Language"
        readonly property bool popupVisible: popup.visible
        model: LanguageOptions.rows
        textRole: "name"
        valueRole: "code"
        currentIndex: LanguageOptions.indexOf(root.selectedLanguage)
        // Sized to the language shown now, not the widest one.
        Layout.preferredWidth: Math.ceil(implicitContentWidth) + leftPadding + rightPadding
        contentItem: Text {
            leftPadding: 6
            rightPadding: 6
            text: combo.displayText
            textFormat: Text.PlainText
            font: combo.font
            color: combo.enabled ? Theme.primaryText : Theme.secondaryText
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        font.pixelSize: Theme.captionSize
        onActivated: function(index) { root.languagePicked(valueAt(index)) }
        delegate: ItemDelegate {
            required property int index
            required property var modelData
            objectName: "languageRow"
            width: combo.popup.width
            highlighted: combo.highlightedIndex === index
            contentItem: Text {
                text: modelData.name
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                color: highlighted ? Theme.onAccent : Theme.primaryText
                verticalAlignment: Text.AlignVCenter
            }
            // The divider after "Auto-detect".
            Rectangle {
                visible: index === 1
                anchors.top: parent.top
                width: parent.width
                height: 1
                color: Theme.divider
            }
        }
        popup.height: Math.min(300, combo.popup.contentItem.implicitHeight + 2)
    }
}
