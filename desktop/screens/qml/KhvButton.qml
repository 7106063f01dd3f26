import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A button with a leading icon: "filled", "outlined", "tonal" or "text" (no box).
Button {
    id: button
    property string iconName
    property string kind: "filled"

    readonly property color fill: kind === "filled" ? Theme.primary
                                 : kind === "tonal" ? Theme.secondaryContainer : "transparent"
    readonly property color ink: kind === "filled" ? Theme.primaryText
                                 : kind === "tonal" ? Theme.secondaryContainerText : Theme.primary
    Material.foreground: ink
    font.capitalization: Font.MixedCase
    font.pixelSize: Theme.body
    implicitHeight: 44
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        y: (button.height - height) / 2
        width: button.width
        height: 40
        radius: height / 2
        color: button.enabled ? button.fill
                              : (button.kind === "outlined" || button.kind === "text" ? "transparent" : Qt.rgba(0.87, 0.89, 0.88, 0.12))
        border.width: button.visualFocus ? 2 : (button.kind === "outlined" ? 1 : 0)
        border.color: button.visualFocus ? Theme.secondaryContainerText
                      : button.enabled ? Theme.outline : Theme.outlineVariant
        // The pressed and hovered layer.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.ink
            opacity: button.pressed ? 0.12 : (button.hovered ? 0.08 : 0)
        }
    }

    contentItem: RowLayout {
        spacing: 8
        opacity: button.enabled ? 1.0 : 0.38
        Item { Layout.fillWidth: true }
        Icon {
            name: button.iconName
            size: 18
            visible: button.iconName.length > 0
            color: button.enabled ? button.ink : Theme.surfaceText
        }
        Label {
            text: button.text
            font: button.font
            color: button.enabled ? button.ink : Theme.surfaceText
        }
        Item { Layout.fillWidth: true }
    }
}
