import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// One crew member: name (with " (You)" on the own card) and four chips.
Rectangle {
    id: card
    property string title
    property var chips: []

    width: 260
    implicitHeight: layout.implicitHeight + 28
    radius: 12
    color: Theme.surfaceContainerHigh
    border.width: 1
    border.color: Theme.outlineVariant

    ColumnLayout {
        id: layout
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
        spacing: 10
        Label {
            objectName: "cardTitle"
            text: card.title
            font.pixelSize: Theme.titleMedium
            font.weight: Font.Medium
            color: Theme.surfaceText
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: card.chips
                Rectangle {
                    objectName: "chip"
                    required property string modelData
                    property alias text: chipLabel.text
                    height: 28
                    width: chipLabel.implicitWidth + 20
                    radius: 8
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.outline
                    Label {
                        id: chipLabel
                        anchors.centerIn: parent
                        text: modelData
                        font.pixelSize: Theme.small + 1
                        color: Theme.surfaceTextMuted
                    }
                }
            }
        }
    }
}
