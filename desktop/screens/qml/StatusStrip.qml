import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A rounded box with a small icon and a line of text.
Rectangle {
    id: strip
    property string iconName
    property string text
    // Drawn in the error colours: something is wrong right now.
    property bool warning: false

    Layout.fillWidth: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.description: warning ? "Warning" : ""
    implicitHeight: Math.max(row.implicitHeight, 20) + 20
    radius: 8
    color: warning ? Theme.errorContainer : Theme.surfaceContainerHigh
    border.width: 1
    border.color: warning ? Theme.error : Theme.outlineVariant

    RowLayout {
        id: row
        anchors { fill: parent; leftMargin: 12; rightMargin: 12; topMargin: 10; bottomMargin: 10 }
        spacing: 10
        Icon {
            name: strip.iconName
            size: 20
            color: strip.warning ? Theme.error : Theme.primary
        }
        Label {
            textFormat: Text.PlainText
            objectName: "text"
            text: strip.text
            color: Theme.surfaceText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
