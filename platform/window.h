// The windowing layer: one window with an OpenGL context, input callbacks, event polling
// and a clock, with the behaviours of the older GLFW 2 interface that the sensor loop
// relies on (callbacks called at registration, wheel positions as running totals, key
// codes in the older numbering, sticky keys, events only in the explicit poll).
#pragma once

namespace platform::window {

inline constexpr int kWindow = 0x00010001;      // windowed mode
inline constexpr int kIconified = 0x00020003;   // window parameter: minimised
inline constexpr int kStickyKeys = 0x00030002;  // enable/disable
inline constexpr int kAutoPollEvents = 0x00030006;
inline constexpr int kPress = 1;
inline constexpr int kRelease = 0;
inline constexpr int kKeySpecial = 256;
inline constexpr int kKeyEsc = 257;

using KeyCallback = void (*)(int key, int action);
using MouseWheelCallback = void (*)(int position);
using WindowSizeCallback = void (*)(int width, int height);

int init();
void terminate();
// Returns nonzero when the window opened; its context is then current on this thread.
int openWindow(int width, int height, int red, int green, int blue, int alpha, int depth,
               int stencil, int mode);
void setKeyCallback(KeyCallback callback);
void setMouseWheelCallback(MouseWheelCallback callback);
void setWindowSizeCallback(WindowSizeCallback callback);
void enable(int token);
void disable(int token);
void swapInterval(int interval);
// Seconds since init().
double getTime();
int getWindowParam(int param);
// The client size; 0 × 0 when no window is open.
void getWindowSize(int* width, int* height);
void swapBuffers();
void setWindowTitle(const char* title);
void pollEvents();
int getKey(int key);

}  // namespace platform::window
