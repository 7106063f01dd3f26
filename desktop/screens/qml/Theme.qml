pragma Singleton
import QtQuick

// Dark colours of the scheme generated from the seed #2FB6A8.
QtObject {
    readonly property color seed: "#2FB6A8"
    readonly property color background: "#101418"
    readonly property color primary: "#57DBCB"
    readonly property color primaryText: "#003731"
    readonly property color primaryContainer: "#005049"
    readonly property color secondaryContainer: "#314B47"
    readonly property color secondaryContainerText: "#CCE8E2"
    readonly property color surfaceContainer: "#1A2023"
    readonly property color surfaceContainerHigh: "#252B2E"
    readonly property color surfaceText: "#DEE4E1"
    readonly property color surfaceTextMuted: "#BEC9C6"
    readonly property color outline: "#889390"
    readonly property color outlineVariant: "#3F4947"
    readonly property color error: "#FFB4AB"
    readonly property color errorContainer: "#93000A"
    // Readiness at a glance: a filled green chip for ready, an amber outline for not yet.
    readonly property color ready: "#5DBB63"
    readonly property color readyText: "#00210B"
    readonly property color waiting: "#FFB951"
    // Disabled controls: a faint fill and text at 4.4:1 on it (6:1 on a panel).
    readonly property color disabledFill: "#32383A"
    readonly property color disabledText: "#959F9C"
    // The keyboard focus ring, drawn outside a control, on the panel (9.7:1).
    readonly property color focusRing: "#57DBCB"

    // Text styles: large title, medium title, body, small.
    readonly property int titleLarge: 22
    readonly property int titleMedium: 16
    readonly property int body: 14
    readonly property int small: 12
}
