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
                text: "Keelhaven"
                font.pixelSize: Theme.titleLarge
                color: Theme.surfaceText
            }
            Label {
                objectName: "headerSubtitle"
                text: bar.model.header.subtitle
                color: Theme.surfaceTextMuted
            }
        }
        Item { Layout.fillWidth: true }
        ToolButton {
            id: settingsButton
            objectName: "settingsButton"
            property string tip: bar.model.header.settingsTooltip
            contentItem: Icon {
                name: bar.model.header.settingsIcon
                size: 24
            }
            ToolTip.text: tip
            ToolTip.visible: hovered
            ToolTip.delay: 500
            onClicked: bar.model.toggleSettings()
        }
        KhvButton {
            objectName: "connectButton"
            kind: "filled"
            text: bar.model.header.connectLabel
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
