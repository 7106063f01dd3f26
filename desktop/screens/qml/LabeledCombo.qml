import QtQuick
import QtQuick.Controls.Material
import QtQuick.Templates as T
import QtQuick.Layouts
import Keelhaven

// A drop-down with its label above. It always shows `current`, whatever the list index.
// The box, its list and entries are drawn here: the style's elevation layers and ripples
// land at the window origin under the software renderer, and its list took a light
// palette under OpenGL.
ColumnLayout {
    id: combo
    property string label
    property alias entries: box.model
    property int currentIndex: -1
    property string current
    property alias box: box
    // What a screen reader calls the box; the label unless a box without one says.
    property string spokenName: label
    // One per entry: a heading shown above the entry that opens a group, empty elsewhere.
    property var headings: []
    signal chosen(int index, string text)

    spacing: 2
    Layout.fillWidth: true

    Label {
        textFormat: Text.PlainText
        visible: text.length > 0
        text: combo.label
        font.pixelSize: Theme.small
        color: Theme.surfaceTextMuted
    }
    T.ComboBox {
        id: box
        Layout.fillWidth: true
        implicitWidth: 200
        implicitHeight: 44
        leftPadding: 14
        rightPadding: 40
        currentIndex: combo.currentIndex
        displayText: combo.current
        font.pixelSize: Theme.body
        hoverEnabled: true
        opacity: enabled ? 1 : 0.5
        Accessible.name: combo.spokenName
        onActivated: (index) => {
            combo.chosen(index, textAt(index))
            // The state decides what shows; picking must not cut the tie to it.
            currentIndex = Qt.binding(() => combo.currentIndex)
        }
        Keys.onReturnPressed: popup.open()
        Keys.onEnterPressed: popup.open()

        background: Rectangle {
            radius: 8
            color: Theme.surfaceContainerHigh
            border.width: box.visualFocus || box.popup.visible ? 2 : 1
            border.color: box.visualFocus || box.popup.visible ? Theme.focusRing
                          : box.hovered ? Theme.outline : Theme.outlineVariant
        }
        contentItem: Label {
            textFormat: Text.PlainText
            text: box.displayText
            font: box.font
            color: Theme.surfaceText
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        indicator: Icon {
            name: "arrow_drop_down"
            x: box.width - width - 10
            y: (box.height - height) / 2
        }

        delegate: T.ItemDelegate {
            id: entry
            required property int index
            required property string modelData
            readonly property string heading: combo.headings[index] || ""
            readonly property real headingHeight: heading.length > 0 ? 30 : 0
            // Entries under a heading sit indented below it.
            readonly property bool grouped: {
                for (let i = index; i >= 0; --i)
                    if ((combo.headings[i] || "").length > 0) return true
                return false
            }
            width: ListView.view.width
            implicitHeight: 40 + headingHeight
            topPadding: headingHeight
            leftPadding: grouped ? 26 : 14
            rightPadding: 14
            highlighted: box.highlightedIndex === index
            hoverEnabled: box.hoverEnabled
            Label {
                objectName: "entryHeading"
                textFormat: Text.PlainText
                visible: entry.heading.length > 0
                text: entry.heading
                x: 14
                y: 10
                font.pixelSize: Theme.small
                font.weight: Font.DemiBold
                color: Theme.surfaceTextMuted
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            contentItem: Label {
                textFormat: Text.PlainText
                objectName: "entryText"
                text: entry.modelData
                font: box.font
                color: entry.index === box.currentIndex ? Theme.primary : Theme.surfaceText
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                y: entry.headingHeight
                height: entry.height - entry.headingHeight
                color: entry.highlighted || entry.hovered ? Theme.secondaryContainer : "transparent"
            }
        }

        popup: T.Popup {
            objectName: "comboPopup"
            y: box.height + 4
            width: box.width
            height: Math.min(contentItem.implicitHeight + topPadding + bottomPadding,
                             box.Window.height - topMargin - bottomMargin)
            topMargin: 12
            bottomMargin: 12
            padding: 6
            contentItem: ListView {
                id: list
                clip: true
                implicitHeight: contentHeight
                model: box.delegateModel
                currentIndex: box.highlightedIndex
                highlightMoveDuration: 0
                ScrollBar.vertical: ScrollBar {
                    policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
            }
            background: Rectangle {
                radius: 8
                color: Theme.surfaceContainerHigh
                border.width: 1
                border.color: Theme.outline
            }
        }
    }
}
