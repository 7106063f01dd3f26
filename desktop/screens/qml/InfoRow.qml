import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A label in a 140-pixel column, then the value on one line, cut with an ellipsis.
RowLayout {
    id: row
    property string label
    property string value
    spacing: 0
    Layout.fillWidth: true

    Label {
        textFormat: Text.PlainText
        text: row.label
        color: Theme.surfaceTextMuted
        Layout.preferredWidth: 140
        Layout.minimumWidth: 140
        Layout.maximumWidth: 140
        elide: Text.ElideRight
    }
    Label {
        textFormat: Text.PlainText
        objectName: "value"
        text: row.value
        color: Theme.surfaceText
        maximumLineCount: 1
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
}
