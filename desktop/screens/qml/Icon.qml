import QtQuick
import Keelhaven

// One glyph of the Material Icons font, square.
Text {
    textFormat: Text.PlainText
    property string name
    property int size: 24
    text: Icons.glyph(name)
    font.family: Icons.family
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    color: Theme.surfaceText
}
