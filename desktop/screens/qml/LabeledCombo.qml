import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// A drop-down with its label above. It always shows `current`, whatever the list index.
ColumnLayout {
    id: combo
    property string label
    property alias entries: box.model
    property int currentIndex: -1
    property string current
    property alias box: box
    signal chosen(int index, string text)

    spacing: 2
    Layout.fillWidth: true

    Label {
        text: combo.label
        font.pixelSize: Theme.small
        color: Theme.onSurfaceVariant
    }
    ComboBox {
        id: box
        Layout.fillWidth: true
        currentIndex: combo.currentIndex
        displayText: combo.current
        onActivated: (index) => combo.chosen(index, textAt(index))
    }
}
