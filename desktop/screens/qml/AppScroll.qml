import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// A page: a vertically scrolling column with a 20-pixel margin, centred and at most
// `maxWidth` wide; panels inside stretch to that width, 16 pixels apart (a page may lay them
// in `columns`, the same 16 pixels between). The control that takes the keyboard focus is
// scrolled into view, so Tab never leaves the screen.
Flickable {
    id: scroll
    property real maxWidth: 760
    property int columns: 1
    // The column's width, for anything the page lines up with it outside the scroll.
    readonly property alias columnWidth: column.width
    default property alias content: column.data

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 40
    boundsBehavior: Flickable.StopAtBounds
    // Always shown while the content overflows, so content below the edge is not missed,
    // and never while it fits.
    ScrollBar.vertical: ScrollBar {
        objectName: "pageScrollBar"
        // Not before the page has its height: the style keeps a bar it hides for seconds.
        policy: scroll.height > 0 && scroll.contentHeight > scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    function reveal(item) {
        if (!item || !item.visible) return
        let p = item
        while (p && p !== scroll.contentItem) p = p.parent
        if (!p) return
        const r = item.mapToItem(scroll.contentItem, 0, 0, item.width, item.height)
        const margin = 16
        const bottom = Math.max(0, scroll.contentHeight - scroll.height)
        if (r.y - margin < scroll.contentY)
            scroll.contentY = Math.max(0, r.y - margin)
        else if (r.y + r.height + margin > scroll.contentY + scroll.height)
            scroll.contentY = Math.min(bottom, r.y + r.height + margin - scroll.height)
    }
    Connections {
        target: scroll.Window.window
        function onActiveFocusItemChanged() { scroll.reveal(scroll.Window.window.activeFocusItem) }
    }

    GridLayout {
        id: column
        // Whole pixels: panels and the page's docked rows share one set of edges.
        x: Math.round((scroll.width - width) / 2)
        y: 20
        width: Math.max(0, Math.min(scroll.width - 40, scroll.maxWidth))
        columns: scroll.columns
        rowSpacing: 16
        columnSpacing: 16
    }
}
