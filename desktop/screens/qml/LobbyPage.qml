import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// The lobby, the crew and the preferred server scroll; the own controls and the countdown
// stay docked at the bottom, in view at every window size.
Item {
    id: page
    objectName: "lobbyPage"
    required property HomeScreenModel model
    readonly property var view: model.lobby

    AppScroll {
        id: scroll
        objectName: "lobbyScroll"
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: actions.top }
        maxWidth: 860

        AppPanel {
            title: "Lobby"

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                BigStatus {
                    objectName: "lobbyStatus"
                    iconName: "group"
                    title: page.view.code
                    subtitle: page.view.sizeLine
                    Layout.fillWidth: true
                }
                KhvButton {
                    objectName: "copyCodeButton"
                    kind: "tonal"
                    text: "Copy Code"
                    iconName: "content_copy"
                    onClicked: page.model.copyLobbyCode()
                }
                KhvButton {
                    objectName: "copyInviteButton"
                    kind: "tonal"
                    text: "Copy Invite"
                    iconName: "share"
                    Accessible.description: "Copies a link that opens this lobby in Keelhaven"
                    onClicked: page.model.copyInvite()
                }
            }
            BigStatus {
                objectName: "gameStatus"
                iconName: page.view.gameIcon
                title: page.view.gameTitle
                subtitle: page.view.serverLine
                Layout.fillWidth: true
            }
            StatusStrip {
                objectName: "adminStrip"
                visible: page.view.showAdmin
                iconName: "admin_panel_settings"
                text: "Run as Administrator before enabling packet filtering."
            }
        }

        AppPanel {
            title: "Crew"

            StatusStrip {
                objectName: "connectionStrip"
                visible: page.view.connectionLine.length > 0
                iconName: "cloud_off"
                text: page.view.connectionLine
                warning: true
            }
            StatusStrip {
                objectName: "sameServerStrip"
                visible: page.view.sameServerLine.length > 0
                iconName: "dns"
                text: page.view.sameServerLine
            }
            Label {
                textFormat: Text.PlainText
                objectName: "crewEmpty"
                visible: page.view.players.length === 0
                text: "No crew members yet."
                color: Theme.surfaceTextMuted
            }
            Flow {
                objectName: "crewList"
                visible: page.view.players.length > 0
                Layout.fillWidth: true
                spacing: 12
                Repeater {
                    model: page.view.players
                    PlayerCard {
                        objectName: "playerCard"
                        required property var modelData
                        title: modelData.title
                        name: modelData.name
                        suffix: modelData.suffix
                        chips: modelData.chips
                        presenceChip: modelData.presenceChip
                        sameServer: modelData.sameServer
                        accessibleName: modelData.accessibleName
                    }
                }
            }
        }

        AppPanel {
            objectName: "historyPanel"
            title: "Sail History"
            visible: page.view.history.length > 0

            Repeater {
                model: page.view.history
                RowLayout {
                    objectName: "historyRow"
                    required property var modelData
                    spacing: 10
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.text + (modelData.withMe ? ", you among them" : ", you not among them")
                    Icon {
                        name: modelData.withMe ? "check" : "remove"
                        size: 18
                        color: modelData.withMe ? Theme.primary : Theme.surfaceTextMuted
                    }
                    Label {
                        textFormat: Text.PlainText
                        objectName: "historyLine"
                        text: modelData.text
                        color: Theme.surfaceText
                        font.pixelSize: Theme.body
                    }
                }
            }
        }

        AppPanel {
            title: "Preferred Server"

            LabeledCombo {
                objectName: "cityBox"
                label: "Preferred server"
                entries: page.model.cities
                currentIndex: page.view.cityIndex
                current: page.view.selectedCity
                onChosen: (index, text) => page.model.chooseCity(text)
            }
            StatusStrip {
                objectName: "spikingStrip"
                iconName: page.view.spiking.icon
                text: page.view.spiking.text
                warning: page.view.spiking.warning
            }
        }
    }

    // The action bar: the countdown in large figures, who the crew waits for, the Set Sail
    // line and the three buttons.
    Rectangle {
        id: actions
        objectName: "actionBar"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: bar.implicitHeight + 24
        color: Theme.background
        Rectangle {
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: 1
            color: Theme.outlineVariant
        }

        ColumnLayout {
            id: bar
            x: (parent.width - width) / 2
            y: 12
            width: Math.max(0, Math.min(parent.width - 40, 860))
            spacing: 8

            RowLayout {
                objectName: "countdown"
                visible: page.view.counting
                spacing: 16
                Layout.alignment: Qt.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: page.view.sailStatus
                Label {
                    textFormat: Text.PlainText
                    text: "Set Sail in"
                    font.pixelSize: Theme.titleLarge
                    color: Theme.surfaceText
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "countdownNumber"
                    text: page.view.countdownSeconds
                    font.pixelSize: 64
                    font.weight: Font.Bold
                    color: Theme.primary
                }
                Label {
                    textFormat: Text.PlainText
                    text: "hands off the mouse"
                    font.pixelSize: Theme.titleMedium
                    color: Theme.surfaceTextMuted
                }
            }
            StatusStrip {
                objectName: "alertsStrip"
                visible: page.model.overlay.warning.length > 0
                iconName: "volume_off"
                text: page.model.overlay.warning
                warning: true
                Layout.fillWidth: true
            }
            StatusStrip {
                objectName: "sailStrip"
                visible: page.view.sailStatus.length > 0 && !page.view.counting
                iconName: "timer"
                text: page.view.sailStatus
            }
            Flow {
                Layout.fillWidth: true
                spacing: 12
                KhvButton {
                    objectName: "readyButton"
                    kind: "outlined"
                    width: 250
                    text: page.view.readyLabel
                    iconName: page.view.readyIcon
                    enabled: page.view.actionsEnabled
                    onClicked: page.model.toggleReady()
                }
                KhvButton {
                    objectName: "setSailButton"
                    kind: "filled"
                    width: 250
                    text: "Set Sail"
                    iconName: "sailing"
                    enabled: page.view.setSailEnabled
                    Accessible.description: page.view.waitingLine
                    onClicked: page.model.setSail()
                }
                KhvButton {
                    objectName: "leaveButton"
                    kind: "outlined"
                    width: 250
                    text: "Leave"
                    iconName: "logout"
                    enabled: page.view.actionsEnabled
                    onClicked: page.model.leaveLobby()
                }
            }
            Label {
                textFormat: Text.PlainText
                objectName: "waitingLine"
                visible: page.view.waitingLine.length > 0
                text: page.view.waitingLine
                color: Theme.surfaceTextMuted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
