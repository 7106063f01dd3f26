import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// One crew member: name (with " (You)" on the own card, never cut off), four chips and,
// while the member is away, the presence chip.
Rectangle {
    id: card
    property string title
    property string name
    property string suffix
    property var chips: []
    property string presenceChip
    // On the server most of the crew is on.
    property bool sameServer: false
    // The whole card in one line for screen readers.
    property string accessibleName
    Accessible.role: Accessible.ListItem
    Accessible.name: accessibleName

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
        RowLayout {
            spacing: 0
            Layout.fillWidth: true
            Label {
                id: nameLabel
                textFormat: Text.PlainText
                objectName: "cardName"
                text: card.name
                font.pixelSize: Theme.titleMedium
                font.weight: Font.Medium
                color: Theme.surfaceText
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                // A name cut short shows whole while the pointer rests on it.
                HoverHandler { id: nameHover }
                KhvToolTip {
                    objectName: "nameToolTip"
                    text: card.name
                    visible: nameLabel.truncated && nameHover.hovered
                    delay: 300
                }
            }
            Label {
                textFormat: Text.PlainText
                objectName: "cardSuffix"
                visible: card.suffix.length > 0
                text: card.suffix
                font.pixelSize: Theme.titleMedium
                font.weight: Font.Medium
                color: Theme.primary
            }
            Icon {
                objectName: "sameServerMarker"
                visible: card.sameServer
                Layout.leftMargin: 8
                name: "dns"
                size: 18
                color: Theme.primary
                HoverHandler { id: markerHover }
                KhvToolTip {
                    text: "On the crew's server"
                    visible: markerHover.hovered
                    delay: 300
                }
            }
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
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData
                    Label {
                        id: chipLabel
                        objectName: "chipText"
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: modelData
                        font.pixelSize: Theme.small + 1
                        color: Theme.surfaceTextMuted
                    }
                }
            }
            Rectangle {
                objectName: "presenceChip"
                visible: card.presenceChip.length > 0
                property alias text: presenceLabel.text
                height: 28
                width: presenceLabel.implicitWidth + 20
                radius: 8
                color: Theme.errorContainer
                border.width: 1
                border.color: Theme.error
                Label {
                    textFormat: Text.PlainText
                    id: presenceLabel
                    anchors.centerIn: parent
                    text: card.presenceChip
                    font.pixelSize: Theme.small + 1
                    color: Theme.error
                }
            }
        }
    }
}
