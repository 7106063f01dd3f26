import QtQuick
import QtQuick.Controls.Material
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
        text: field.label
        font.pixelSize: Theme.small
        color: Theme.surfaceTextMuted
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 4
        TextField {
            id: input
            Layout.fillWidth: true
            selectByMouse: true
            onTextEdited: field.edited(text)
            onAccepted: field.accepted()
        }
        Row { id: trailingSlot }
    }
    Label {
        objectName: "fieldError"
        visible: field.error.length > 0
        text: field.error
        color: Theme.error
        font.pixelSize: Theme.small
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
