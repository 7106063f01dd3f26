import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// Name, create, join by code, and whether the server is reachable.
AppScroll {
    id: page
    objectName: "startPage"
    required property HomeScreenModel model
    maxWidth: 460

    AppPanel {
        title: "Join Your Crew"

        LabeledField {
            objectName: "nameField"
            label: "Your name"
            text: page.model.nameText
            error: page.model.start.nameError
            onEdited: (text) => page.model.editName(text)
            onAccepted: if (page.model.start.buttonsEnabled) page.model.createLobby()
        }
        KhvButton {
            objectName: "createButton"
            kind: "filled"
            text: "Create Lobby"
            iconName: "add"
            enabled: page.model.start.buttonsEnabled
            Layout.fillWidth: true
            onClicked: page.model.createLobby()
        }
        LabeledField {
            objectName: "codeField"
            label: "Lobby code"
            text: page.model.codeText
            error: page.model.start.codeError
            input.inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
            input.font.capitalization: Font.AllUppercase
            onEdited: (text) => page.model.editCode(text)
            onAccepted: if (page.model.start.buttonsEnabled) page.model.joinLobby()
            trailing: IconButton {
                objectName: "pasteButton"
                iconName: "content_paste"
                iconSize: 22
                tip: "Paste code"
                onClicked: page.model.pasteLobbyCode()
            }
        }
        KhvButton {
            objectName: "joinButton"
            kind: "outlined"
            text: "Join Lobby"
            iconName: "login"
            enabled: page.model.start.buttonsEnabled
            Layout.fillWidth: true
            onClicked: page.model.joinLobby()
        }
        StatusStrip {
            objectName: "startStrip"
            iconName: page.model.start.strip.icon
            text: page.model.start.strip.text
        }
    }
}
