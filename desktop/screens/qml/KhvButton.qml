import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A button with a leading icon: "filled", "outlined" or "tonal".
Button {
    id: button
    property string iconName
    property string kind: "filled"

    highlighted: kind === "filled"
    flat: kind === "outlined"
    Material.background: kind === "tonal" ? Theme.secondaryContainer : (kind === "filled" ? Theme.primary : "transparent")
    Material.foreground: kind === "filled" ? Theme.primaryText : (kind === "tonal" ? Theme.secondaryContainerText : Theme.primary)
    Material.elevation: 0
    font.capitalization: Font.MixedCase
    font.pixelSize: Theme.body

    contentItem: RowLayout {
        spacing: 8
        opacity: button.enabled ? 1.0 : 0.38
        Item { Layout.fillWidth: true }
        Icon {
            name: button.iconName
            size: 18
            visible: button.iconName.length > 0
            color: button.Material.foreground
        }
        Label {
            text: button.text
            font: button.font
            color: button.Material.foreground
        }
        Item { Layout.fillWidth: true }
    }

    // Outlined buttons carry a thin border around the flat background.
    Rectangle {
        visible: button.kind === "outlined"
        anchors.fill: parent
        anchors.topMargin: button.topInset
        anchors.bottomMargin: button.bottomInset
        radius: 4
        color: "transparent"
        border.width: 1
        border.color: button.enabled ? Theme.outline : Theme.outlineVariant
    }
}
