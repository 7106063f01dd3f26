import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import QtQuick.Layouts
import Keelhaven

// A text field with its label above and, while `error` is set, that error below it;
// `edited` reports the user's own changes.
ColumnLayout {
    id: field
    property string label
    property alias text: input.text
    property alias input: input
    property alias trailing: trailingSlot.data
    property string error
    signal edited(string text)
    // Enter in the field.
    signal accepted()

    spacing: 2
    Layout.fillWidth: true

    Label {
        textFormat: Text.PlainText
        text: field.label
        font.pixelSize: Theme.small
        color: Theme.surfaceTextMuted
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 4
        // The template with our own box: no style layer can land at the window origin.
        T.TextField {
            id: input
            Layout.fillWidth: true
            implicitWidth: 200
            implicitHeight: 44
            leftPadding: 12
            rightPadding: 12
            verticalAlignment: TextInput.AlignVCenter
            color: Theme.surfaceText
            selectionColor: Theme.primaryContainer
            selectedTextColor: Theme.surfaceText
            placeholderTextColor: Theme.disabledText  // an example, plainly not a value
            font.pixelSize: Theme.body
            hoverEnabled: true
            selectByMouse: true
            Accessible.role: Accessible.EditableText
            Accessible.name: field.label
            Accessible.description: field.error
            background: Rectangle {
                implicitHeight: 44
                radius: 8
                color: Theme.surfaceContainerHigh
                border.width: input.activeFocus ? 2 : 1
                border.color: input.activeFocus ? Theme.focusRing : input.hovered ? Theme.outline : Theme.outlineVariant
            }
            onTextEdited: field.edited(text)
            onAccepted: field.accepted()
            // The template draws no placeholder of its own.
            Label {
                objectName: "placeholder"
                textFormat: Text.PlainText
                x: input.leftPadding
                y: input.topPadding
                width: input.width - input.leftPadding - input.rightPadding
                height: input.height - input.topPadding - input.bottomPadding
                verticalAlignment: Text.AlignVCenter
                visible: text.length > 0 && input.text.length === 0 && input.preeditText.length === 0
                text: input.placeholderText
                font: input.font
                color: input.placeholderTextColor
                elide: Text.ElideRight
            }
        }
        // Only with something in it: an empty slot would still take the row's spacing and
        // leave the field short of the controls above it.
        Row {
            id: trailingSlot
            visible: children.length > 0
        }
    }
    Label {
        textFormat: Text.PlainText
        objectName: "fieldError"
        visible: field.error.length > 0
        text: field.error
        color: Theme.error
        font.pixelSize: Theme.small
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
