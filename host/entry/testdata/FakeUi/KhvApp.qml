import QtQuick

// Stands in for the UI module in the host's tests: reports what it was given and what its
// window looks like, then closes the window (or ends the program) as the test asks.
Rectangle {
    id: app
    property var arguments: []
    color: "#101418"

    function report() {
        const w = app.Window.window
        console.info("KHV-REPORT " + JSON.stringify({
            arguments: app.arguments,
            title: w ? w.title : "",
            minimumWidth: w ? w.minimumWidth : 0,
            minimumHeight: w ? w.minimumHeight : 0,
            width: w ? w.width : 0,
            height: w ? w.height : 0,
            x: w ? w.x : 0,
            y: w ? w.y : 0,
            devicePixelRatio: Screen.devicePixelRatio
        }))
    }

    Timer {
        // "--fake-linger": long enough for a test to look at the window from outside.
        interval: app.arguments.length > 0 && app.arguments[app.arguments.length - 1] === "--fake-linger" ? 3000 : 300
        running: true
        onTriggered: {
            app.report()
            const how = app.arguments.length > 0 ? app.arguments[app.arguments.length - 1] : ""
            if (how === "--fake-exit-3") Qt.exit(3)
            else if (app.Window.window) app.Window.window.close()
        }
    }
}
