import QtQuick
import Keelhaven

// A tonal button that copies something: after a copy its label reads "Copied" for 2 s, then
// comes back. The press's handler calls showCopied() once the copy took. Its width fits both
// labels, so nothing beside it moves; screen readers keep the label as its name.
KhvButton {
    id: button
    property string label
    property string labelIcon: "content_copy"
    readonly property bool copiedShown: copiedFor.running

    function showCopied() { copiedFor.restart() }

    kind: "tonal"
    text: copiedShown ? "Copied" : label
    iconName: copiedShown ? "check" : labelIcon
    Accessible.name: label
    implicitWidth: Math.max(implicitBackgroundWidth,
                            Math.ceil(Math.max(labelWidth.advanceWidth, copiedWidth.advanceWidth)) + 18 + 8
                            + leftPadding + rightPadding)

    TextMetrics { id: labelWidth; font: button.font; text: button.label }
    TextMetrics { id: copiedWidth; font: button.font; text: "Copied" }
    Timer {
        id: copiedFor
        objectName: "copiedTimer"
        interval: 2000
    }
}
