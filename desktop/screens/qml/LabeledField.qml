import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A text field with its label above; `edited` reports the user's own changes.
ColumnLayout {
    id: field
    property string label
    property alias text: input.text
    property alias input: input
    property alias trailing: trailingSlot.data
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
}
