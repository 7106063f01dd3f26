import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// A page: a vertically scrolling column with a 20-pixel margin, centred and at most
// `maxWidth` wide; panels inside stretch to that width, 16 pixels apart. The control that
// takes the keyboard focus is scrolled into view, so Tab never leaves the screen.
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

    ColumnLayout {
        id: column
        x: (scroll.width - width) / 2
        y: 20
        width: Math.max(0, Math.min(scroll.width - 40, scroll.maxWidth))
        spacing: 16
    }
}
