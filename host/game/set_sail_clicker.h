#pragma once

namespace khv {

// Brings the game window to the front and left-clicks the Set Sail button of its 16:9
// picture. Blocks about 175 ms. True when the whole sequence was sent.
bool clickSetSailButton();

}  // namespace khv
