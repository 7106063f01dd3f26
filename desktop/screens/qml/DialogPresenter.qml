import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// Shows the model's modal questions one at a time and hands each answer back.
Item {
    id: presenter
    required property HomeScreenModel model
    anchors.fill: parent
    property var pending: []

    function showNext() {
        if (dialog.visible || pending.length === 0) return
        const next = pending.shift()
        dialog.questionId = next.id
        dialog.title = next.title
        body.text = next.text
        rejectButton.text = next.rejectLabel
        acceptButton.text = next.acceptLabel
        dialog.answered = false
        dialog.open()
    }

    Connections {
        target: presenter.model
        function onDialogRequested(id, title, text, rejectLabel, acceptLabel) {
            presenter.pending.push({ id: id, title: title, text: text, rejectLabel: rejectLabel, acceptLabel: acceptLabel })
            presenter.showNext()
        }
    }

    Dialog {
        id: dialog
        objectName: "modalDialog"
        property int questionId: 0
        property bool answered: false
        modal: true
        anchors.centerIn: parent
        Material.theme: Material.Dark
        Material.accent: Theme.primary
        Material.background: Theme.surfaceContainerHigh
        Material.foreground: Theme.surfaceText
        Material.elevation: 0
        Overlay.modal: Rectangle { color: "#99000000" }
        // Drawn by hand: the style's shadow layer needs a GPU and vanishes in software.
        background: Rectangle {
            radius: 16
            color: Theme.surfaceContainerHigh
            border.width: 1
            border.color: Theme.outlineVariant
        }
        width: Math.min(480, presenter.width - 40)

        function answer(value) {
            if (answered) return
            answered = true
            presenter.model.answerDialog(questionId, value)
            close()
        }

        contentItem: Label {
            id: body
            objectName: "dialogText"
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            background: null
            // Our own buttons: the style's flat ones shout in capitals and ripple at the origin.
            KhvButton { id: rejectButton; objectName: "dialogReject"; kind: "text"; onClicked: dialog.answer(0) }
            KhvButton { id: acceptButton; objectName: "dialogAccept"; kind: "text"; onClicked: dialog.answer(1) }
        }
        onClosed: {
            answer(-1)
            Qt.callLater(presenter.showNext)
        }
    }
}
