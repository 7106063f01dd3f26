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
    // What a card shows for a moment while the crew shrinks.
    readonly property var noCard: ({ title: "", name: "", suffix: "", chips: [], presenceChip: "", sameServer: false,
                                     ready: false, offline: false, regionSource: "", regionTip: "", removable: false,
                                     accessibleName: "", playerId: "" })

    AppScroll {
        id: scroll
        objectName: "lobbyScroll"
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: actions.top }
        // 860 reads comfortably; a wider window gets a wider column, up to where the crew's
        // cards and lines still read as one page.
        maxWidth: 1280
        // With room for both, the lobby and the preferred server sit side by side above the
        // crew, so a crew of four fits a 1280x720 window without scrolling.
        readonly property bool wide: columnWidth >= 1180
        // The lobby panel, with its code and buttons, takes a little over half the row.
        readonly property int lobbyWidth: Math.round((columnWidth - 16) * 0.55)
        columns: wide ? 2 : 1

        AppPanel {
            objectName: "lobbyPanel"
            title: "Lobby"
            Layout.row: 0
            Layout.column: 0
            Layout.fillHeight: true
            Layout.preferredWidth: scroll.wide ? scroll.lobbyWidth : -1
            Layout.maximumWidth: scroll.wide ? scroll.lobbyWidth : Number.POSITIVE_INFINITY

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
                CopyButton {
                    objectName: "copyCodeButton"
                    label: "Copy Code"
                    onClicked: if (page.model.copyLobbyCode()) showCopied()
                }
                CopyButton {
                    objectName: "copyInviteButton"
                    label: "Copy Invite"
                    labelIcon: "share"
                    Accessible.description: "Copies a link that opens this lobby in Keelhaven"
                    onClicked: if (page.model.copyInvite()) showCopied()
                }
            }
            // Whether new members may join: the line for everyone, the switch for the owner.
            RowLayout {
                visible: page.view.crewAdmin || page.view.closedLine.length > 0
                Layout.fillWidth: true
                spacing: 12
                StatusStrip {
                    objectName: "lobbyClosedStrip"
                    visible: page.view.closedLine.length > 0
                    iconName: "lock"
                    text: page.view.closedLine
                }
                Item {
                    visible: page.view.closedLine.length === 0
                    Layout.fillWidth: true
                }
                KhvButton {
                    objectName: "lobbyOpenButton"
                    visible: page.view.crewAdmin
                    kind: "outlined"
                    text: page.view.openToggleLabel
                    iconName: page.view.closedLine.length > 0 ? "lock_open" : "lock"
                    enabled: page.view.actionsEnabled
                    onClicked: page.model.toggleLobbyOpen()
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
            id: crewPanel
            objectName: "crewPanel"
            title: "Crew"
            Layout.row: 1
            Layout.column: 0
            Layout.columnSpan: scroll.columns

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
            // The cards on a grid that fills the panel: as many columns of at least 260
            // pixels as fit, the crew spread evenly over the rows, each card as wide as its
            // column and as tall as the tallest card of its row.
            Grid {
                id: crewGrid
                objectName: "crewList"
                visible: page.view.players.length > 0
                Layout.fillWidth: true
                // The panel's width, not the grid's own: that follows the cards.
                readonly property int room: Math.floor(crewPanel.contentWidth)
                readonly property int fit: Math.max(1, Math.floor((room + spacing) / (260 + spacing)))
                readonly property int rowCount: Math.max(1, Math.ceil(page.view.players.length / fit))
                columns: Math.max(1, Math.ceil(page.view.players.length / rowCount))
                spacing: 12
                // Whole pixels per column, the odd ones spread, so both outer edges line up.
                function cellWidth(column) {
                    const cells = room - (columns - 1) * spacing
                    return Math.floor((column + 1) * cells / columns) - Math.floor(column * cells / columns)
                }
                function rowHeight(row) {
                    let tallest = 0
                    for (let i = row * columns; i < Math.min(cards.count, (row + 1) * columns); ++i) {
                        const card = cards.itemAt(i)
                        if (card) tallest = Math.max(tallest, card.implicitHeight)
                    }
                    return tallest
                }
                // By count: the cards stay while their texts change (a seat's seconds, a
                // countdown tick), so a hover, a tooltip or a press on one is not lost.
                Repeater {
                    id: cards
                    model: page.view.players.length
                    PlayerCard {
                        objectName: "playerCard"
                        required property int index
                        readonly property var modelData: page.view.players[index] ?? page.noCard
                        width: crewGrid.cellWidth(index % crewGrid.columns)
                        height: crewGrid.rowHeight(Math.floor(index / crewGrid.columns))
                        title: modelData.title
                        name: modelData.name
                        suffix: modelData.suffix
                        chips: modelData.chips
                        presenceChip: modelData.presenceChip
                        sameServer: modelData.sameServer
                        ready: modelData.ready
                        offline: modelData.offline
                        regionSource: modelData.regionSource
                        regionTip: modelData.regionTip
                        removable: modelData.removable
                        accessibleName: modelData.accessibleName
                        onRemoveRequested: page.model.removeMember(modelData.playerId)
                    }
                }
            }
        }

        AppPanel {
            objectName: "historyPanel"
            title: "Sail History"
            visible: page.view.history.length > 0
            Layout.row: 2
            Layout.column: 0
            Layout.columnSpan: scroll.columns

            Repeater {
                model: page.view.history
                RowLayout {
                    objectName: "historyRow"
                    Layout.fillWidth: true
                    required property var modelData
                    spacing: 10
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.text + (modelData.withMe ? ", you among them" : ", you not among them")
                                     + (modelData.clicks.length > 0 ? ". " + modelData.clicks : "")
                    Icon {
                        name: modelData.withMe ? "check" : "remove"
                        size: 18
                        color: modelData.withMe ? Theme.primary : Theme.surfaceTextMuted
                        Layout.alignment: Qt.AlignTop
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            textFormat: Text.PlainText
                            objectName: "historyLine"
                            text: modelData.text
                            color: Theme.surfaceText
                            font.pixelSize: Theme.body
                        }
                        // Who clicked, and where they landed, once the crew's results came.
                        Label {
                            textFormat: Text.PlainText
                            objectName: "historyClicks"
                            visible: modelData.clicks.length > 0
                            text: modelData.clicks
                            color: Theme.surfaceTextMuted
                            font.pixelSize: Theme.small + 1
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }

        AppPanel {
            objectName: "serverPanel"
            title: "Preferred Server"
            Layout.row: scroll.wide ? 0 : 3
            Layout.column: scroll.wide ? 1 : 0
            Layout.fillHeight: true

            LabeledCombo {
                objectName: "cityBox"
                label: "Preferred server"
                entries: page.model.cities
                headings: page.model.cityHeadings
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

    // Escape stops the countdown, as Stop does.
    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: page.view.showStop
        onActivated: page.model.stopSail()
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
            x: Math.round((parent.width - width) / 2)
            y: 12
            width: scroll.columnWidth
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
                KhvButton {
                    objectName: "stopButton"
                    visible: page.view.showStop
                    kind: "tonal"
                    text: "Stop"
                    iconName: "stop"
                    Layout.leftMargin: 16
                    Accessible.description: "Stops the countdown for the whole crew (Escape)"
                    onClicked: page.model.stopSail()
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
            // How the whole crew's click went last time.
            StatusStrip {
                objectName: "resultsStrip"
                visible: page.view.resultsLine.length > 0
                iconName: page.view.resultsAllClicked ? "done_all" : "warning"
                text: page.view.resultsLine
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
                    text: page.view.setSailLabel
                    iconName: "sailing"
                    enabled: page.view.setSailEnabled
                    Accessible.description: page.view.waitingLine
                    onClicked: page.model.setSail()
                }
                // The owner's lead before the crew's click.
                LabeledCombo {
                    objectName: "leadBox"
                    visible: page.view.showLead
                    width: 72
                    spokenName: "Set Sail lead"
                    entries: ["3 s", "5 s", "10 s"]
                    currentIndex: page.view.leadIndex
                    current: page.view.leadLabel
                    enabled: page.view.actionsEnabled && !page.view.counting
                    box.leftPadding: 10
                    box.rightPadding: 30
                    onChosen: (index, text) => page.model.chooseLeadAt(index)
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
