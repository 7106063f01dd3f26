import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// One crew member: name (with " (You)" on the own card, never cut off), four chips and,
// while the member is away, the presence chip. Readiness reads by colour and icon; the
// region chip says whether the city is a server's or only a wish; a dropped member's card
// is dimmed.
Rectangle {
    id: card
    property string title
    property string name
    property string suffix
    property var chips: []
    property string presenceChip
    // On the server most of the crew is on.
    property bool sameServer: false
    property bool ready: false
    property bool offline: false
    // "server", "preferred" or empty: where the region chip's city comes from.
    property string regionSource
    property string regionTip
    // The owner may remove this member.
    property bool removable: false
    // The whole card in one line for screen readers.
    property string accessibleName
    signal removeRequested()
    Accessible.role: Accessible.ListItem
    Accessible.name: accessibleName

    implicitWidth: 260
    implicitHeight: layout.implicitHeight + 28
    radius: 12
    color: offline ? Theme.surfaceContainer : Theme.surfaceContainerHigh
    border.width: 1
    border.color: Theme.outlineVariant

    ColumnLayout {
        id: layout
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
        spacing: 10
        RowLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            // Room for the remove button in the corner.
            Layout.rightMargin: card.removable ? 32 : 0
            opacity: card.offline ? 0.55 : 1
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
                // Whole pixels up: a layout that rounds the text's own width down cuts its
                // last letter ("Grace O'Mall...").
                Layout.maximumWidth: Math.ceil(implicitWidth)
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
        Rectangle {
            objectName: "presenceChip"
            visible: card.presenceChip.length > 0
            property alias text: presenceLabel.text
            height: 28
            width: presenceRow.implicitWidth + 20
            radius: 8
            color: Theme.errorContainer
            border.width: 1
            border.color: Theme.error
            Accessible.role: Accessible.StaticText
            Accessible.name: card.presenceChip
            RowLayout {
                id: presenceRow
                anchors.centerIn: parent
                spacing: 6
                Icon {
                    name: "cloud_off"
                    size: 16
                    color: Theme.error
                }
                Label {
                    textFormat: Text.PlainText
                    id: presenceLabel
                    text: card.presenceChip
                    font.pixelSize: Theme.small + 1
                    color: Theme.error
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            opacity: card.offline ? 0.55 : 1
            // By count, as the cards: a chip under the pointer stays while texts change.
            Repeater {
                model: card.chips.length
                Rectangle {
                    id: chip
                    objectName: "chip"
                    required property int index
                    readonly property string modelData: card.chips[index] ?? ""
                    property alias text: chipLabel.text
                    // The readiness chip and the region chip speak for themselves; role and
                    // game status stay neutral.
                    readonly property string kind: index === 1 ? (card.ready ? "ready" : "waiting")
                                                   : index === 3 ? card.regionSource : ""
                    readonly property string iconName: kind === "ready" ? "check"
                                                       : kind === "waiting" ? "hourglass_empty"
                                                       : kind === "server" ? "dns"
                                                       : kind === "preferred" ? "place" : ""
                    readonly property color ink: kind === "ready" ? Theme.readyText
                                                 : kind === "waiting" ? Theme.waiting
                                                 : kind === "server" ? Theme.surfaceText : Theme.surfaceTextMuted
                    height: 28
                    width: chipRow.implicitWidth + (iconName.length > 0 ? 16 : 20)
                    radius: 8
                    color: kind === "ready" ? Theme.ready : "transparent"
                    border.width: 1
                    border.color: kind === "ready" ? Theme.ready
                                  : kind === "waiting" ? Theme.waiting
                                  : kind === "preferred" ? Theme.outlineVariant : Theme.outline
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData
                    Accessible.description: kind === "preferred" ? card.regionTip : ""
                    readonly property bool hovered: chipHover.hovered
                    RowLayout {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 4
                        Icon {
                            objectName: "chipIcon"
                            visible: chip.iconName.length > 0
                            name: chip.iconName
                            size: 16
                            color: chip.ink
                        }
                        Label {
                            id: chipLabel
                            objectName: "chipText"
                            textFormat: Text.PlainText
                            text: chip.modelData
                            font.pixelSize: Theme.small + 1
                            font.italic: chip.kind === "preferred"
                            font.weight: chip.kind === "ready" ? Font.Medium : Font.Normal
                            color: chip.ink
                        }
                    }
                    HoverHandler { id: chipHover }
                    KhvToolTip {
                        objectName: "regionToolTip"
                        text: card.regionTip
                        visible: chip.kind === "preferred" && chipHover.hovered
                        delay: 300
                    }
                }
            }
        }
    }

    // The owner's remove button, in the corner beside the name.
    IconButton {
        objectName: "removeMemberButton"
        visible: card.removable
        anchors { right: parent.right; top: parent.top; rightMargin: 10; topMargin: 14 }
        iconName: "person_remove"
        iconSize: 18
        implicitWidth: 28
        implicitHeight: 28
        tip: "Remove " + card.name
        onClicked: card.removeRequested()
    }
}
