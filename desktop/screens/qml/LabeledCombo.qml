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
        color: Theme.surfaceTextMuted
    }
    ComboBox {
        id: box
        Layout.fillWidth: true
        currentIndex: combo.currentIndex
        displayText: combo.current
        onActivated: (index) => {
            combo.chosen(index, textAt(index))
            // The state decides what shows; picking must not cut the tie to it.
            currentIndex = Qt.binding(() => combo.currentIndex)
        }
    }
}
