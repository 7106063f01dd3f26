import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// The 72-pixel bar: waves, the name and lobby line, Settings/Back, Connect/Disconnect.
Rectangle {
    id: bar
    required property HomeScreenModel model
    implicitHeight: 72
    color: Theme.background

    RowLayout {
        anchors { fill: parent; leftMargin: 20; rightMargin: 20 }
        spacing: 12

        Icon {
            name: "waves"
            size: 30
            color: Theme.primary
        }
        ColumnLayout {
            spacing: 0
            Label {
                textFormat: Text.PlainText
                text: "Keelhaven"
                font.pixelSize: Theme.titleLarge
                color: Theme.surfaceText
            }
            Label {
                textFormat: Text.PlainText
                objectName: "headerSubtitle"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: bar.model.header.subtitle
                color: Theme.surfaceTextMuted
            }
        }
        Item { Layout.fillWidth: true }
        IconButton {
            objectName: "compactButton"
            tip: bar.model.overlay.compactShown ? "Hide the compact crew view" : "Show the compact crew view"
            iconName: "picture_in_picture_alt"
            checkable: false
            opacity: bar.model.overlay.compactShown ? 1.0 : 0.6
            onClicked: bar.model.overlay.toggleCompact()
        }
        IconButton {
            objectName: "settingsButton"
            tip: bar.model.header.settingsTooltip
            iconName: bar.model.header.settingsIcon
            onClicked: bar.model.toggleSettings()
        }
        // Quiet beside the pages' own actions: an icon, its label as the tooltip.
        IconButton {
            objectName: "connectButton"
            visible: bar.model.header.connectShown
            tip: bar.model.header.connectLabel
            iconName: bar.model.header.connectIcon
            onClicked: bar.model.pressConnect()
        }
    }
    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: Theme.outlineVariant
    }
}
