import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import QtQuick.Layouts
import Keelhaven

// A button with a leading icon: "filled", "outlined", "tonal" or "text" (no box). Built on
// the template with our own layers: the style's ripple lands at the window origin under the
// software renderer.
T.Button {
    id: button
    property string iconName
    property string kind: "filled"

    readonly property color fill: kind === "filled" ? Theme.primary
                                 : kind === "tonal" ? Theme.secondaryContainer : "transparent"
    readonly property color ink: kind === "filled" ? Theme.primaryText
                                 : kind === "tonal" ? Theme.secondaryContainerText : Theme.primary
    font.capitalization: Font.MixedCase
    font.pixelSize: Theme.body
    implicitHeight: 44
    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    leftPadding: 20
    rightPadding: 20
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        y: (button.height - height) / 2
        width: button.width
        height: 40
        radius: height / 2
        color: button.enabled ? button.fill
                              : (button.kind === "outlined" || button.kind === "text" ? "transparent" : Theme.disabledFill)
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: button.enabled ? Theme.outline : Theme.outlineVariant
        // The pressed and hovered layer.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.ink
            opacity: button.pressed ? 0.12 : (button.hovered && button.enabled ? 0.08 : 0)
        }
        // The focus ring sits outside the fill, so it shows against the panel whatever the kind.
        Rectangle {
            objectName: "focusRing"
            anchors { fill: parent; margins: -3 }
            radius: height / 2
            color: "transparent"
            visible: button.visualFocus
            border.width: 2
            border.color: Theme.focusRing
        }
    }

    contentItem: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Icon {
            name: button.iconName
            size: 18
            visible: button.iconName.length > 0
            color: button.enabled ? button.ink : Theme.disabledText
        }
        Label {
            textFormat: Text.PlainText
            text: button.text
            font: button.font
            color: button.enabled ? button.ink : Theme.disabledText
        }
        Item { Layout.fillWidth: true }
    }
}
