import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import QtQuick.Layouts
import Keelhaven

// A check box with its label, drawn here like every other control (no style layers).
T.CheckBox {
    id: box
    implicitHeight: 40
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    leftPadding: 4
    rightPadding: 4
    spacing: 10
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: { toggle(); toggled() }
    Keys.onEnterPressed: { toggle(); toggled() }
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked

    indicator: Item {}
    background: Rectangle {
        radius: 8
        color: box.pressed ? Qt.rgba(0.87, 0.89, 0.88, 0.12) : box.hovered ? Qt.rgba(0.87, 0.89, 0.88, 0.06) : "transparent"
        border.width: box.visualFocus ? 2 : 0
        border.color: Theme.focusRing
    }
    contentItem: RowLayout {
        spacing: box.spacing
        Icon {
            name: box.checked ? "check_box" : "check_box_outline_blank"
            color: box.enabled ? (box.checked ? Theme.primary : Theme.surfaceTextMuted) : Theme.disabledText
        }
        Label {
            textFormat: Text.PlainText
            text: box.text
            color: box.enabled ? Theme.surfaceText : Theme.disabledText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
