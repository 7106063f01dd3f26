import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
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
        option.text = next.optionLabel
        option.checked = false
        dialog.answered = false
        dialog.open()
    }

    Connections {
        target: presenter.model
        function onDialogRequested(id, title, text, rejectLabel, acceptLabel, optionLabel) {
            presenter.pending.push({ id: id, title: title, text: text, rejectLabel: rejectLabel,
                                     acceptLabel: acceptLabel, optionLabel: optionLabel })
            presenter.showNext()
        }
    }

    // The template with our own layers: the style's elevation and ripples need a GPU or land
    // at the window origin.
    T.Dialog {
        id: dialog
        objectName: "modalDialog"
        property int questionId: 0
        property bool answered: false
        modal: true
        focus: true
        anchors.centerIn: parent
        padding: 24
        topPadding: 8
        width: Math.min(480, presenter.width - 40)
        implicitHeight: implicitHeaderHeight + implicitContentHeight + implicitFooterHeight + topPadding + bottomPadding
        T.Overlay.modal: Rectangle { color: "#99000000" }
        background: Rectangle {
            radius: 16
            color: Theme.surfaceContainerHigh
            border.width: 1
            border.color: Theme.outlineVariant
        }

        function answer(value) {
            if (answered) return
            answered = true
            presenter.model.answerDialog(questionId, value, option.visible && option.checked)
            close()
        }

        header: Label {
            textFormat: Text.PlainText
            objectName: "dialogTitle"
            text: dialog.title
            padding: 24
            bottomPadding: 0
            font.pixelSize: Theme.titleLarge
            color: Theme.surfaceText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        contentItem: ColumnLayout {
            spacing: 12
            // Long notes scroll inside the dialog: its buttons stay in the window.
            Flickable {
                id: bodyScroll
                objectName: "dialogScroll"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(body.implicitHeight, Math.max(60, presenter.height - 240))
                contentWidth: width
                contentHeight: body.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    policy: bodyScroll.contentHeight > bodyScroll.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                Label {
                    id: body
                    textFormat: Text.PlainText
                    objectName: "dialogText"
                    width: bodyScroll.width
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    color: Theme.surfaceText
                }
            }
            KhvCheck {
                id: option
                objectName: "dialogOption"
                visible: text.length > 0
                Layout.fillWidth: true
            }
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            KhvButton { id: rejectButton; objectName: "dialogReject"; kind: "text"; onClicked: dialog.answer(0) }
            KhvButton { id: acceptButton; objectName: "dialogAccept"; kind: "text"; onClicked: dialog.answer(1) }
            Item { implicitWidth: 16 }
        }
        onOpened: acceptButton.forceActiveFocus()
        onClosed: {
            answer(-1)
            Qt.callLater(presenter.showNext)
        }
    }
}
