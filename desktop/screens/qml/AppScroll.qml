import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// A page: a vertically scrolling column with a 20-pixel margin, centred and at most
// `maxWidth` wide; panels inside stretch to that width, 16 pixels apart.
Flickable {
    id: scroll
    property real maxWidth: 760
    default property alias content: column.data

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 40
    boundsBehavior: Flickable.StopAtBounds
    // Always shown while the content overflows, so content below the edge is not missed.
    ScrollBar.vertical: ScrollBar {
        objectName: "pageScrollBar"
        // Not before the page has its height: the style keeps a bar it hides for seconds.
        policy: scroll.height > 0 && scroll.contentHeight > scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    }

    ColumnLayout {
        id: column
        x: (scroll.width - width) / 2
        y: 20
        width: Math.max(0, Math.min(scroll.width - 40, scroll.maxWidth))
        spacing: 16
    }
}
