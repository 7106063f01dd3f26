import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A large icon beside a medium title and its subtitle.
RowLayout {
    id: status
    property string iconName
    property string title
    property string subtitle
    spacing: 14

    Icon {
        name: status.iconName
        size: 34
        color: Theme.primary
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Label {
            textFormat: Text.PlainText
            objectName: "title"
            text: status.title
            font.pixelSize: Theme.titleMedium
            font.weight: Font.Medium
            color: Theme.surfaceText
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Label {
            textFormat: Text.PlainText
            objectName: "subtitle"
            text: status.subtitle
            color: Theme.surfaceTextMuted
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
}
