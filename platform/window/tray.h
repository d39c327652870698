// The notification-area icon of a hidden window (Windows): the program's icon with a
// tooltip, and a menu that shows or hides the window and ends the program. It runs on a
// thread of its own, so that an open menu does not hold up the sensor loop; what the user
// chose waits for the window backend's next poll.
#pragma once

namespace platform::window::tray {

// Puts the icon in the notification area. When the notification area is not there (yet),
// one line on stderr says so, and the icon is added once it appears. False when the icon's
// window or thread could not be made: there will be no icon.
bool add();
// Takes the icon away; nothing when there is none.
void remove();
// The tooltip (up to 127 characters); changed only when the text differs.
void setTip(const char* text);

struct Choice {
  bool toggle = false;  // show the window, or hide it when `shown`
  bool quit = false;
};
// What was chosen in the menu since the last call; `shown` says whether the window is on
// the screen now, for the menu's wording.
Choice poll(bool shown);

}  // namespace platform::window::tray
