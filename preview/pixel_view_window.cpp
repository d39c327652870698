// The pixel view for the window's current client size. Kept apart from the rest of the
// preview so that only programs that call it need the windowing layer.
#include "platform/window/window.h"
#include "preview/frame_texture.h"

void setPixelView() {
  int width = 0;
  int height = 0;
  platform::window::getWindowSize(&width, &height);
  setPixelView(width, height);
}
