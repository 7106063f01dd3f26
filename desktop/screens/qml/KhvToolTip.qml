import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import Keelhaven

// A tooltip above its parent. Its text is laid out as plain text, never as markup: the
// style's own tooltip takes rich text, and a member's name reaches one.
T.ToolTip {
    id: tip
    x: parent ? (parent.width - width) / 2 : 0
    y: -height - 6
    margins: 6
    padding: 8
    implicitWidth: Math.min(contentItem.implicitWidth + leftPadding + rightPadding, 360)
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent | T.Popup.CloseOnReleaseOutsideParent

    contentItem: Label {
        objectName: "toolTipText"
        textFormat: Text.PlainText
        text: tip.text
        font.pixelSize: Theme.small + 1
        color: Theme.surfaceText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    }
    background: Rectangle {
        radius: 6
        color: Theme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.outline
    }
}
