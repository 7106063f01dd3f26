import QtQuick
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
        width: Math.min(480, presenter.width - 40)

        function answer(value) {
            if (answered) return
            answered = true
            presenter.model.answerDialog(questionId, value)
            close()
        }

        Label {
            id: body
            objectName: "dialogText"
            width: parent.width
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button { id: rejectButton; objectName: "dialogReject"; flat: true; onClicked: dialog.answer(0) }
            Button { id: acceptButton; objectName: "dialogAccept"; flat: true; onClicked: dialog.answer(1) }
        }
        onClosed: {
            answer(-1)
            Qt.callLater(presenter.showNext)
        }
    }
}
