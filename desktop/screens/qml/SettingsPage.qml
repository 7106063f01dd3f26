import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import QtQuick.Layouts
import Keelhaven

// Preferred server, backend URL, and the diagnostics behind "Show diagnostics".
AppScroll {
    id: page
    objectName: "settingsPage"
    required property HomeScreenModel model
    readonly property var view: model.settings
    maxWidth: 760

    AppPanel {
        title: "Settings"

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
        LabeledField {
            objectName: "backendField"
            label: "Backend server"
            text: page.model.backendText
            onEdited: (text) => page.model.editBackend(text)
        }
        KhvCheck {
            objectName: "soundCheck"
            text: "Play a sound at 3, 2 and 1 before Set Sail"
            checked: page.view.countdownSound
            onToggled: page.model.setCountdownSound(checked)
            Layout.fillWidth: true
        }
        KhvCheck {
            objectName: "notificationCheck"
            text: "Show a desktop notification when the countdown starts"
            checked: page.view.countdownNotification
            onToggled: page.model.setCountdownNotification(checked)
            Layout.fillWidth: true
        }
        KhvCheck {
            objectName: "compactCheck"
            text: "Show the compact crew view over the game"
            checked: page.model.overlay.compactShown
            onToggled: page.model.overlay.setCompactShown(checked)
            Layout.fillWidth: true
        }
        KhvCheck {
            objectName: "askAdminCheck"
            text: "Offer to restart as administrator at start"
            checked: page.view.askAdmin
            onToggled: page.model.setAskAdmin(checked)
            Layout.fillWidth: true
        }
    }

    AppPanel {
        title: "Developer Options"

        // The template with our own layers: the style's ripple was drawn at the window origin.
        T.ItemDelegate {
            id: diagnosticsToggle
            objectName: "diagnosticsToggle"
            Layout.fillWidth: true
            implicitHeight: 44
            padding: 4
            leftPadding: 8
            rightPadding: 8
            hoverEnabled: true
            focusPolicy: Qt.StrongFocus
            text: "Show diagnostics"
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: page.view.diagnosticsExpanded
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            background: Rectangle {
                radius: 8
                color: diagnosticsToggle.pressed ? Qt.rgba(0.87, 0.89, 0.88, 0.12)
                       : diagnosticsToggle.hovered ? Qt.rgba(0.87, 0.89, 0.88, 0.06) : "transparent"
                border.width: diagnosticsToggle.visualFocus ? 2 : 0
                border.color: Theme.focusRing
            }
            contentItem: RowLayout {
                spacing: 8
                Label {
                    textFormat: Text.PlainText
                    text: diagnosticsToggle.text
                    font.pixelSize: Theme.titleMedium
                    color: Theme.surfaceText
                    Layout.fillWidth: true
                }
                Icon { name: page.view.diagnosticsExpanded ? "expand_less" : "expand_more" }
            }
            onClicked: page.model.toggleDiagnostics()
        }

        ColumnLayout {
            objectName: "diagnostics"
            visible: page.view.diagnosticsExpanded
            Layout.fillWidth: true
            spacing: 10

            LabeledCombo {
                objectName: "policyBox"
                label: "Routing policy"
                entries: page.model.policyLabels
                currentIndex: page.view.policyIndex
                current: page.view.policyLabel
                onChosen: (index, text) => page.model.choosePolicyAt(index)
            }

            ColumnLayout {
                objectName: "statusRows"
                Layout.fillWidth: true
                spacing: 4
                Repeater {
                    model: page.view.rows
                    InfoRow {
                        required property var modelData
                        objectName: "row:" + modelData.label
                        label: modelData.label
                        value: modelData.value
                    }
                }
            }

            Label { text: "Router events:"; textFormat: Text.PlainText; color: Theme.surfaceText }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 120
                radius: 8
                color: Theme.background
                border.width: 1
                border.color: Theme.outlineVariant
                Label {
                    textFormat: Text.PlainText
                    objectName: "routerEventsEmpty"
                    visible: page.view.routerEvents.length === 0
                    anchors { left: parent.left; top: parent.top; margins: 10 }
                    text: "No events yet. Router may be inactive or no 3075 traffic seen."
                    font.pixelSize: Theme.small
                    font.italic: true
                    color: Theme.surfaceTextMuted
                }
                ListView {
                    objectName: "routerEventsList"
                    visible: page.view.routerEvents.length > 0
                    anchors { fill: parent; margins: 10 }
                    clip: true
                    model: page.view.routerEvents
                    delegate: Label {
                        textFormat: Text.PlainText
                        required property string modelData
                        text: modelData
                        font.pixelSize: 12
                        color: Theme.surfaceText
                        width: ListView.view.width
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    }
                    ScrollBar.vertical: ScrollBar {}
                }
            }

            InfoRow {
                objectName: "lastErrorRow"
                visible: page.view.hasLastError
                label: "Last error"
                value: page.view.lastError
            }

            LabeledField {
                objectName: "updateUrlField"
                label: "Update URL"
                text: page.model.updateUrlText
                onEdited: (text) => page.model.editUpdateUrl(text)
            }
            KhvButton {
                objectName: "checkUpdatesButton"
                kind: "outlined"
                text: "Check for Updates"
                iconName: "system_update"
                enabled: page.view.checkEnabled
                onClicked: page.model.checkForUpdates()
            }
            StatusStrip {
                objectName: "updateStrip"
                visible: page.view.updateStatus.length > 0
                iconName: "info"
                text: page.view.updateStatus
            }

            RowLayout {
                Layout.fillWidth: true
                Label { text: "Activity log:"; textFormat: Text.PlainText; color: Theme.surfaceText; Layout.fillWidth: true }
                KhvButton {
                    objectName: "copyLogButton"
                    kind: "tonal"
                    text: "Copy log"
                    iconName: "content_copy"
                    enabled: page.view.logs.length > 0
                    onClicked: page.model.copyLog()
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 220
                radius: 8
                color: Theme.background
                border.width: 1
                border.color: Theme.outlineVariant
                Label {
                    textFormat: Text.PlainText
                    objectName: "logsEmpty"
                    visible: page.view.logs.length === 0
                    anchors { left: parent.left; top: parent.top; margins: 10 }
                    text: "No logs yet."
                    color: Theme.surfaceTextMuted
                }
                ListView {
                    objectName: "logsList"
                    visible: page.view.logs.length > 0
                    anchors { fill: parent; margins: 10 }
                    clip: true
                    model: page.view.logs
                    delegate: Label {
                        textFormat: Text.PlainText
                        required property string modelData
                        text: modelData
                        color: Theme.surfaceText
                        width: ListView.view.width
                        // Long lines (a TLS error) wrap rather than lose their end.
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    }
                    ScrollBar.vertical: ScrollBar {}
                }
            }
        }
    }
}
