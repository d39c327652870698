/*
 * Answers the size query from the test's globals, counting each call.
 */
#include "tests/preview/window_size_fake.h"

#include "platform/window/window.h"

void platform::window::getWindowSize(int* width, int* height) {
  ++gltest::g_sizeQueries;
  *width = gltest::g_clientWidth;
  *height = gltest::g_clientHeight;
}
