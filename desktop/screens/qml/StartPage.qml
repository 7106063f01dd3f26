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

    readonly property bool serverNeeded: page.model.start.serverNeeded

    // The first field still to fill takes the keyboard, so typing starts at once.
    function focusFirst() {
        if (page.serverNeeded) serverField.input.forceActiveFocus()
        else if (page.model.nameText.trim().length === 0) nameField.input.forceActiveFocus()
        else if (page.model.codeText.trim().length === 0) codeField.input.forceActiveFocus()
        else createButton.forceActiveFocus()
    }
    Component.onCompleted: focusFirst()
    // The question is answered: the rest of the page comes, and the name field with it.
    onServerNeededChanged: focusFirst()

    // No server built in and none saved: nothing can work until the crew's is known.
    AppPanel {
        objectName: "serverQuestion"
        visible: page.serverNeeded
        title: "Which server does your crew use?"

        Label {
            textFormat: Text.PlainText
            text: "Whoever runs your crew's server, often the crew's owner, gives you this address."
            color: Theme.surfaceTextMuted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        LabeledField {
            id: serverField
            objectName: "serverField"
            label: "Server address"
            text: page.model.start.serverText
            error: page.model.start.serverError
            input.placeholderText: "wss://lobby.example.org/ws"
            input.inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            onEdited: (text) => page.model.editServer(text)
            onAccepted: page.model.useServer()
        }
        KhvButton {
            objectName: "useServerButton"
            kind: "filled"
            text: "Use This Server"
            iconName: "dns"
            Layout.fillWidth: true
            onClicked: page.model.useServer()
        }
    }

    AppPanel {
        visible: !page.serverNeeded
        title: "Join Your Crew"

        LabeledField {
            id: nameField
            objectName: "nameField"
            label: "Your name"
            text: page.model.nameText
            error: page.model.start.nameError
            onEdited: (text) => page.model.editName(text)
            onAccepted: if (page.model.start.buttonsEnabled) page.model.createLobby()
        }
        KhvButton {
            id: createButton
            objectName: "createButton"
            kind: "filled"
            text: "Create Lobby"
            iconName: "add"
            enabled: page.model.start.buttonsEnabled
            Layout.fillWidth: true
            onClicked: page.model.createLobby()
        }
        LabeledField {
            id: codeField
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
        Label {
            textFormat: Text.PlainText
            objectName: "connectFailure"
            visible: page.model.start.failure.length > 0
            text: page.model.start.failure
            color: Theme.surfaceTextMuted
            font.pixelSize: Theme.small
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
