import QtQuick
import QtQuick.Controls.Material
import Keelhaven

// The UI module's root: dark Material colours from the seed, one screen. The host sets
// `arguments` to its own command line (without the program) as it creates this item.
Rectangle {
    id: app
    property var arguments: []
    readonly property string title: "Keelhaven"
    readonly property alias screen: home

    color: Theme.background
    Material.theme: Material.Dark
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.surfaceText

    HomeScreen {
        id: home
        anchors.fill: parent
        arguments: app.arguments
    }
}
