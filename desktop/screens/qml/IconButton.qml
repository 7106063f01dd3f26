import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import Keelhaven

// A round icon button with a tooltip. The hover disc is a plain rectangle: the style's
// ripple is drawn at the window origin by the software renderer.
T.ToolButton {
    id: button
    property string iconName
    property int iconSize: 24
    property string tip
    // After a press the tooltip stays away until the pointer leaves, so it does not linger
    // over the page the press opened.
    property bool tipSuppressed: false

    implicitWidth: 44
    implicitHeight: 44
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    onHoveredChanged: if (!hovered) tipSuppressed = false
    onPressed: tipSuppressed = true
    Accessible.role: Accessible.Button
    Accessible.name: tip
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    KhvToolTip {
        text: button.tip
        visible: button.tip.length > 0 && button.hovered && !button.tipSuppressed
        delay: 500
    }

    contentItem: Icon {
        name: button.iconName
        size: button.iconSize
    }
    background: Rectangle {
        objectName: "hoverDisc"
        implicitWidth: 40
        implicitHeight: 40
        x: (button.width - width) / 2
        y: (button.height - height) / 2
        width: 40
        height: 40
        radius: 20
        color: Qt.rgba(0.87, 0.89, 0.88, button.pressed ? 0.16 : (button.hovered ? 0.10 : 0))
        border.width: button.visualFocus ? 2 : 0
        border.color: Theme.focusRing
    }
}
