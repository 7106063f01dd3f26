import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A card with a large title, 14 pixels of space, then the content.
Rectangle {
    id: panel
    property string title
    default property alias content: body.data
    // The width the content has, whatever the content asks for.
    readonly property alias contentWidth: layout.width

    Layout.fillWidth: true
    implicitHeight: layout.implicitHeight + 36
    radius: 12
    color: Theme.surfaceContainer
    border.width: 1
    border.color: Theme.outlineVariant

    ColumnLayout {
        id: layout
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 18 }
        spacing: 14
        Label {
            textFormat: Text.PlainText
            text: panel.title
            font.pixelSize: Theme.titleLarge
            color: Theme.surfaceText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 12
        }
    }
}
