import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// The lobby, the crew with the own controls, and the preferred server.
AppScroll {
    id: page
    objectName: "lobbyPage"
    required property HomeScreenModel model
    readonly property var view: model.lobby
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
        Label {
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
                }
            }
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
                onClicked: page.model.toggleReady()
            }
            KhvButton {
                objectName: "setSailButton"
                kind: "filled"
                width: 250
                text: "Set Sail"
                iconName: "sailing"
                enabled: page.view.setSailEnabled
                onClicked: page.model.setSail()
            }
            KhvButton {
                objectName: "leaveButton"
                kind: "outlined"
                width: 250
                text: "Leave"
                iconName: "logout"
                onClicked: page.model.leaveLobby()
            }
        }
        StatusStrip {
            objectName: "sailStrip"
            visible: page.view.sailStatus.length > 0
            iconName: "timer"
            text: page.view.sailStatus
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
        }
    }
}
