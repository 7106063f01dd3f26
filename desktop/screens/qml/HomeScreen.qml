import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Keelhaven

// The one screen: the header bar and the page the home state selects.
Item {
    id: screen
    property var arguments: []
    readonly property alias model: homeModel

    HomeScreenModel {
        id: homeModel
        arguments: screen.arguments
        window: screen.Window.window
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        HeaderBar {
            model: homeModel
            Layout.fillWidth: true
        }
        // A line every page shows: what went wrong with something the user asked for.
        StatusStrip {
            objectName: "noticeStrip"
            visible: homeModel.header.notice.length > 0
            iconName: "warning"
            text: homeModel.header.notice
            warning: true
            radius: 0
            Layout.fillWidth: true
        }
        Loader {
            objectName: "pageLoader"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: [startPage, lobbyPage, settingsPage][homeModel.page]
        }
    }

    Component { id: startPage; StartPage { model: homeModel } }
    Component { id: lobbyPage; LobbyPage { model: homeModel } }
    Component { id: settingsPage; SettingsPage { model: homeModel } }

    // Escape leaves the settings page, as Back does.
    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: homeModel.page === 2
        onActivated: homeModel.closeSettings()
    }

    DialogPresenter {
        model: homeModel
    }

    CompactCrew {
        overlay: homeModel.overlay
    }
}
