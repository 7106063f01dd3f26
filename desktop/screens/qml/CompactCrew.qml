import QtQuick
import QtQuick.Window
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// The compact crew view: a small window over the game with each member's readiness, the
// countdown in large figures and the last sail's results. It never takes focus, and while
// the countdown runs the pointer passes through it, so the Set Sail click reaches the game
// wherever the window sits.
Window {
    id: win
    required property SailOverlay overlay
    objectName: "compactCrew"
    title: "Keelhaven crew"
    transientParent: null
    visible: overlay.compactShown && overlay.inLobby
    flags: Qt.Tool | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
           | (overlay.counting ? Qt.WindowTransparentForInput : 0)
    width: 260
    height: content.implicitHeight + 24
    minimumWidth: 200
    color: Theme.background
    Material.theme: Material.Dark
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.surfaceText

    property bool placing: false
    function place() {
        placing = true
        if (overlay.hasPlace) {
            x = overlay.placeX
            y = overlay.placeY
        } else {
            x = Screen.virtualX + Screen.desktopAvailableWidth - width - 24
            y = Screen.virtualY + 24
        }
        placing = false
    }
    onVisibleChanged: if (visible) place()
    Component.onCompleted: if (visible) place()
    // Where the user puts it is saved once it rests there.
    onXChanged: if (visible && !placing) saveTimer.restart()
    onYChanged: if (visible && !placing) saveTimer.restart()
    Timer {
        id: saveTimer
        interval: 600
        onTriggered: win.overlay.moved(win.x, win.y)
    }
    onClosing: (close) => win.overlay.setCompactShown(false)

    ColumnLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
        spacing: 6

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Icon { name: "group"; size: 18; color: Theme.primary }
            Label {
                textFormat: Text.PlainText
                text: "Crew"
                font.pixelSize: Theme.titleMedium
                color: Theme.surfaceText
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "compactReadyLine"
                textFormat: Text.PlainText
                text: win.overlay.readyLine
                color: Theme.surfaceTextMuted
            }
        }
        Repeater {
            model: win.overlay.crew
            RowLayout {
                objectName: "compactMember"
                required property var modelData
                spacing: 8
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData.name + modelData.suffix + (modelData.ready ? ", ready" : ", not ready")
                Icon {
                    name: modelData.ready ? "check_circle" : "radio_button_unchecked"
                    size: 18
                    color: modelData.ready ? Theme.primary : Theme.surfaceTextMuted
                }
                Label {
                    textFormat: Text.PlainText
                    text: modelData.name
                    elide: Text.ElideRight
                    color: modelData.offline ? Theme.surfaceTextMuted : Theme.surfaceText
                    Layout.fillWidth: true
                }
                Label {
                    textFormat: Text.PlainText
                    visible: modelData.suffix.length > 0
                    text: modelData.suffix
                    color: Theme.surfaceTextMuted
                }
            }
        }
        RowLayout {
            objectName: "compactCountdown"
            visible: win.overlay.counting
            spacing: 12
            Layout.alignment: Qt.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: win.overlay.sailStatus
            Label {
                textFormat: Text.PlainText
                text: "Set Sail in"
                font.pixelSize: Theme.titleMedium
                color: Theme.surfaceText
            }
            Label {
                objectName: "compactNumber"
                textFormat: Text.PlainText
                text: win.overlay.seconds
                font.pixelSize: 56
                font.weight: Font.Bold
                color: Theme.primary
            }
        }
        Label {
            objectName: "compactStatus"
            textFormat: Text.PlainText
            visible: !win.overlay.counting && win.overlay.sailStatus.length > 0
            text: win.overlay.sailStatus
            wrapMode: Text.Wrap
            color: Theme.surfaceTextMuted
            Layout.fillWidth: true
        }
        Label {
            objectName: "compactResults"
            textFormat: Text.PlainText
            visible: win.overlay.resultsLine.length > 0
            text: win.overlay.resultsLine
            wrapMode: Text.Wrap
            color: Theme.surfaceText
            Layout.fillWidth: true
        }
    }
}
