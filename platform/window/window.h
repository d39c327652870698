// The windowing layer: one window with an OpenGL context, input callbacks, event polling
// and a clock, with the behaviours of the older GLFW 2 interface that the sensor loop
// relies on (callbacks called at registration, wheel positions as running totals, key
// codes in the older numbering, sticky keys, events only in the explicit poll).
#pragma once

namespace platform::window {

inline constexpr int kWindow = 0x00010001;  // windowed mode

// Window parameters.
inline constexpr int kOpened = 0x00020001;     // open, and no close request from the user
inline constexpr int kActive = 0x00020002;     // has the keyboard focus
inline constexpr int kIconified = 0x00020003;  // minimised
inline constexpr int kRedBits = 0x00020005;    // framebuffer bits, as the display gave them
inline constexpr int kGreenBits = 0x00020006;
inline constexpr int kBlueBits = 0x00020007;
inline constexpr int kAlphaBits = 0x00020008;
inline constexpr int kDepthBits = 0x00020009;
inline constexpr int kStencilBits = 0x0002000A;
// Shown on the screen; 0 while hidden. Also the hint that opens a window hidden.
inline constexpr int kVisible = 0x00020020;

// enable/disable
inline constexpr int kStickyKeys = 0x00030002;
inline constexpr int kAutoPollEvents = 0x00030006;  // a buffer swap also polls events; on at first

inline constexpr int kPress = 1;
inline constexpr int kRelease = 0;

// Key codes. A printable key is the code of its upper-case character (32..126, 160..255)
// whatever the Shift state; the other keys count from kKeySpecial.
inline constexpr int kKeySpace = 32;
inline constexpr int kKeySpecial = 256;
inline constexpr int kKeyEsc = 257;
inline constexpr int kKeyF1 = 258;  // F1..F25 are 258..282
inline constexpr int kKeyF25 = 282;
inline constexpr int kKeyUp = 283;
inline constexpr int kKeyDown = 284;
inline constexpr int kKeyLeft = 285;
inline constexpr int kKeyRight = 286;
inline constexpr int kKeyLShift = 287;
inline constexpr int kKeyRShift = 288;
inline constexpr int kKeyLCtrl = 289;
inline constexpr int kKeyRCtrl = 290;
inline constexpr int kKeyLAlt = 291;
inline constexpr int kKeyRAlt = 292;
inline constexpr int kKeyTab = 293;
inline constexpr int kKeyEnter = 294;
inline constexpr int kKeyBackspace = 295;
inline constexpr int kKeyInsert = 296;
inline constexpr int kKeyDel = 297;
inline constexpr int kKeyPageUp = 298;
inline constexpr int kKeyPageDown = 299;
inline constexpr int kKeyHome = 300;
inline constexpr int kKeyEnd = 301;
inline constexpr int kKeyKp0 = 302;  // keypad digits 0..9 are 302..311
inline constexpr int kKeyKp9 = 311;
inline constexpr int kKeyKpDivide = 312;
inline constexpr int kKeyKpMultiply = 313;
inline constexpr int kKeyKpSubtract = 314;
inline constexpr int kKeyKpAdd = 315;
inline constexpr int kKeyKpDecimal = 316;
inline constexpr int kKeyKpEqual = 317;
inline constexpr int kKeyKpEnter = 318;
inline constexpr int kKeyKpNumLock = 319;
inline constexpr int kKeyCapsLock = 320;
inline constexpr int kKeyScrollLock = 321;
inline constexpr int kKeyPause = 322;
inline constexpr int kKeyLSuper = 323;
inline constexpr int kKeyRSuper = 324;
inline constexpr int kKeyMenu = 325;
inline constexpr int kKeyLast = kKeyMenu;

using KeyCallback = void (*)(int key, int action);
using MouseWheelCallback = void (*)(int position);
using WindowSizeCallback = void (*)(int width, int height);

// The hint for the next openWindow() (reset by it): kVisible 0 opens the window hidden,
// 1 (the default) shown. A hidden window keeps its context, clock and events; nothing of
// it is on the screen. On Windows it gets an icon in the notification area for as long as
// it is open, whose menu shows or hides it and ends the program (a close request), and
// whose tooltip is the status text. Other targets are ignored.
void openWindowHint(int target, int hint);

int init();
// Closes the window and forgets every callback.
void terminate();
// Returns nonzero when the window opened; its context is then current on this thread and
// its client area black. Only windowed mode is offered, and only one window at a time. The
// framebuffer bits are preferences: the display's closest format is taken.
int openWindow(int width, int height, int red, int green, int blue, int alpha, int depth,
               int stencil, int mode);
// Callbacks run only inside pollEvents() (and swapBuffers() while auto-polling), except
// that registering the wheel or the size callback calls it once at once with the current
// wheel position or client size. They need an open window. The key callback gets presses
// and releases only, never auto-repeat; the wheel callback gets the running total of whole
// notches (away from the user counts up), at every wheel event; the size callback gets
// each new client size, and 0 × 0 while the window is minimised.
void setKeyCallback(KeyCallback callback);
void setMouseWheelCallback(MouseWheelCallback callback);
void setWindowSizeCallback(WindowSizeCallback callback);
void enable(int token);
void disable(int token);
void swapInterval(int interval);
// Seconds since init().
double getTime();
int getWindowParam(int param);
// The client size last reported to the size callback (as known after the last poll);
// 0 × 0 when no window is open or while it is minimised.
void getWindowSize(int* width, int* height);
void swapBuffers();
void setWindowTitle(const char* title);
// A line about the program's state, for where the system shows one for a hidden window:
// the tooltip of its notification-area icon on Windows; nowhere else.
void setStatusText(const char* text);
void pollEvents();
// kPress while the key is down; with sticky keys also once after a press that was released
// again before this query.
int getKey(int key);

}  // namespace platform::window
