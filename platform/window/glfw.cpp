// The windowing layer over GLFW 3. GLFW 3 differs from the interface the program is written
// against in a few ways that this file evens out:
// - Its callbacks may run during other calls on some systems; here every GLFW event is
//   queued and handed to our callbacks only at the end of pollEvents().
// - It reports scroll offsets, sideways ones too; we keep the running total of whole
//   notches of vertical scrolling.
// - Its key tokens name positions on a US keyboard and it reports auto-repeat; we give the
//   character the key has in the user's layout, the older special key numbering, and
//   presses and releases only.
// - A minimised window keeps its size in GLFW 3 on X11; we report 0 × 0 while minimised.
// - A close request only sets a flag in GLFW 3; we show it as the window parameter kOpened
//   turning 0, so the program can end cleanly.
// - On Wayland, a buffer swap with a swap interval above 0 waits for the compositor's frame
//   callback, and none comes while the window is not shown (minimised, on another
//   workspace, the screen blanked or locked): the swap would never return. There the
//   window always swaps at once; the compositor shows whole frames only, so nothing tears.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdio>
#include <string>
#include <unordered_map>

#include "platform/window/events.h"
#include "platform/window/input.h"
#include "platform/window/window.h"
#if defined(_WIN32)
#include "platform/window/tray.h"
#endif

#if !defined(_WIN32)
#include <sys/stat.h>

#include <cstdlib>
#endif

// GLFW 3.4's glfwGetPlatform and glfwPlatformSupported, the init hint function and the
// Wayland native-access function, declared weak: a program that links a GLFW without them
// (3.3, or a build without Wayland) sees null. The programs that load GLFW on first use
// define them in glfw_loader.cpp, as returning zero (or doing nothing) when the loaded GLFW
// lacks them.
#if !defined(_WIN32)
struct wl_display;
extern "C" {
__attribute__((weak)) int glfwGetPlatform(void);
__attribute__((weak)) int glfwPlatformSupported(int platform);
__attribute__((weak)) void glfwInitHint(int hint, int value);
__attribute__((weak)) wl_display* glfwGetWaylandDisplay(void);
}
#endif

namespace platform::window {
namespace {

// The older code of a GLFW 3 key that is not a printable character; -1 for none.
int specialKeyCode(int key) {
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F25) return kKeyF1 + (key - GLFW_KEY_F1);
  if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) return kKeyKp0 + (key - GLFW_KEY_KP_0);
  switch (key) {
    case GLFW_KEY_SPACE:
      return kKeySpace;
    case GLFW_KEY_ESCAPE:
      return kKeyEsc;
    case GLFW_KEY_UP:
      return kKeyUp;
    case GLFW_KEY_DOWN:
      return kKeyDown;
    case GLFW_KEY_LEFT:
      return kKeyLeft;
    case GLFW_KEY_RIGHT:
      return kKeyRight;
    case GLFW_KEY_LEFT_SHIFT:
      return kKeyLShift;
    case GLFW_KEY_RIGHT_SHIFT:
      return kKeyRShift;
    case GLFW_KEY_LEFT_CONTROL:
      return kKeyLCtrl;
    case GLFW_KEY_RIGHT_CONTROL:
      return kKeyRCtrl;
    case GLFW_KEY_LEFT_ALT:
      return kKeyLAlt;
    case GLFW_KEY_RIGHT_ALT:
      return kKeyRAlt;
    case GLFW_KEY_TAB:
      return kKeyTab;
    case GLFW_KEY_ENTER:
      return kKeyEnter;
    case GLFW_KEY_BACKSPACE:
      return kKeyBackspace;
    case GLFW_KEY_INSERT:
      return kKeyInsert;
    case GLFW_KEY_DELETE:
      return kKeyDel;
    case GLFW_KEY_PAGE_UP:
      return kKeyPageUp;
    case GLFW_KEY_PAGE_DOWN:
      return kKeyPageDown;
    case GLFW_KEY_HOME:
      return kKeyHome;
    case GLFW_KEY_END:
      return kKeyEnd;
    case GLFW_KEY_KP_DIVIDE:
      return kKeyKpDivide;
    case GLFW_KEY_KP_MULTIPLY:
      return kKeyKpMultiply;
    case GLFW_KEY_KP_SUBTRACT:
      return kKeyKpSubtract;
    case GLFW_KEY_KP_ADD:
      return kKeyKpAdd;
    case GLFW_KEY_KP_DECIMAL:
      return kKeyKpDecimal;
    case GLFW_KEY_KP_EQUAL:
      return kKeyKpEqual;
    case GLFW_KEY_KP_ENTER:
      return kKeyKpEnter;
    case GLFW_KEY_NUM_LOCK:
      return kKeyKpNumLock;
    case GLFW_KEY_CAPS_LOCK:
      return kKeyCapsLock;
    case GLFW_KEY_SCROLL_LOCK:
      return kKeyScrollLock;
    case GLFW_KEY_PAUSE:
      return kKeyPause;
    case GLFW_KEY_LEFT_SUPER:
      return kKeyLSuper;
    case GLFW_KEY_RIGHT_SUPER:
      return kKeyRSuper;
    case GLFW_KEY_MENU:
      return kKeyMenu;
    default:
      return -1;
  }
}

// The code of a key: its special code, else the upper-case character it gives in the
// current layout without modifiers. Where the layout's character lies outside Latin-1 (a
// Cyrillic layout, say), a letter, digit or punctuation key falls back to its character on
// a US keyboard, so that the program's letter keys still work. -1 when the key has no code.
int keyCode(int key, int scancode) {
  if (key == GLFW_KEY_UNKNOWN) return -1;
  const int special = specialKeyCode(key);
  if (special >= 0) return special;
  const int code = printableKeyCode(glfwGetKeyName(key, scancode));
  if (code >= 0) return code;
  if (key > GLFW_KEY_SPACE && key <= GLFW_KEY_GRAVE_ACCENT) return key;
  return -1;
}

// Whether GLFW, initialised, drives its windows through Wayland.
bool onWayland() {
#if defined(_WIN32)
  return false;
#else
  constexpr int kPlatformWayland = 0x00060003;  // GLFW_PLATFORM_WAYLAND
  const int platform = glfwGetPlatform ? glfwGetPlatform() : 0;
  if (platform != 0) return platform == kPlatformWayland;
  return glfwGetWaylandDisplay && glfwGetWaylandDisplay() != nullptr;
#endif
}

#if !defined(_WIN32)
// Whether a Wayland compositor may be listening where libwayland would connect: a socket
// handed over in WAYLAND_SOCKET, or the socket WAYLAND_DISPLAY names (wayland-0 when unset),
// as an absolute path or in XDG_RUNTIME_DIR. Without XDG_RUNTIME_DIR a relative name cannot
// be found, and libwayland says so on stderr when it tries.
bool waylandDisplayMayExist() {
  const char* socket = std::getenv("WAYLAND_SOCKET");
  if (socket && *socket) return true;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) name = "wayland-0";
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + name;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}
#endif

// A GLFW that can drive both X11 and Wayland (3.4 on) tries Wayland first. With no Wayland
// display to connect to it is asked for X11 alone, so that libwayland does not write its
// own complaint beside the one line that says why no window opens; GLFW 3.3 builds for one
// system and has no such choice.
void choosePlatform() {
#if !defined(_WIN32)
  constexpr int kPlatformHint = 0x00050003;     // GLFW_PLATFORM
  constexpr int kAnyPlatform = 0x00060000;      // GLFW_ANY_PLATFORM
  constexpr int kPlatformWayland = 0x00060003;  // GLFW_PLATFORM_WAYLAND
  constexpr int kPlatformX11 = 0x00060004;      // GLFW_PLATFORM_X11
  if (!glfwPlatformSupported || !glfwInitHint) return;
  if (!glfwPlatformSupported(kPlatformX11) || !glfwPlatformSupported(kPlatformWayland)) return;
  glfwInitHint(kPlatformHint, waylandDisplayMayExist() ? kAnyPlatform : kPlatformX11);
#endif
}

struct State {
  GLFWwindow* window = nullptr;
  bool wayland = false;                  // the window is a Wayland surface
  std::unordered_map<int, int> pressed;  // scancode -> code given at the press
};

State g;

// Whether glfwInit succeeded. While it runs, the first error it reports is kept, not
// printed: when it fails, that is the reason in the one line that says so.
bool g_initialised = false;
bool g_initialising = false;
std::string g_initError;

void onKey(GLFWwindow*, int key, int scancode, int action, int) {
  if (action == GLFW_PRESS) {
    const int code = keyCode(key, scancode);
    if (code < 0) return;
    g.pressed[scancode] = code;
    windowEvents().key(code, kPress);
  } else if (action == GLFW_RELEASE) {
    // The release carries the code of its press, even if the layout changed meanwhile.
    const auto it = g.pressed.find(scancode);
    if (it == g.pressed.end()) return;
    windowEvents().key(it->second, kRelease);
    g.pressed.erase(it);
  }
}

// Only vertical motion turns the wheel: sideways scrolling (a touchpad, a tilted wheel)
// comes with no vertical offset and is no wheel event.
void onScroll(GLFWwindow*, double, double y) {
  if (y != 0) windowEvents().scroll(y);
}

void onSize(GLFWwindow*, int width, int height) { windowEvents().resized(width, height); }

void onIconify(GLFWwindow*, int iconified) { windowEvents().iconify(iconified != 0); }

void onClose(GLFWwindow* window) {
  glfwSetWindowShouldClose(window, GLFW_FALSE);
  windowEvents().closeRequest();
}

void onError(int code, const char* description) {
  if (g_initialising) {
    if (g_initError.empty() && description) g_initError = description;
    return;
  }
  std::fprintf(stderr, "GLFW error 0x%X: %s\n", static_cast<unsigned>(code), description);
}

void clientSize(int* width, int* height) { glfwGetWindowSize(g.window, width, height); }

int frameBits(GLenum name) {
  GLint bits = 0;
  glGetIntegerv(name, &bits);
  return bits;
}

}  // namespace

int init() {
  glfwSetErrorCallback(onError);
  g_initialising = true;
  choosePlatform();
  g_initError.clear();
  g_initialised = glfwInit() == GLFW_TRUE;
  g_initialising = false;
  // Without a display nothing else can work, and every later call would only report that
  // GLFW is not initialised: one line says why, and those calls are not made.
  if (!g_initialised)
    std::fprintf(stderr, "window: no display could be opened%s%s\n",
                 g_initError.empty() ? "" : ": ", g_initError.c_str());
  return g_initialised ? 1 : 0;
}

void terminate() {
#if defined(_WIN32)
  tray::remove();
#endif
  if (g_initialised) glfwTerminate();
  g_initialised = false;
  g = State{};
  windowEvents().reset();
}

int openWindow(int width, int height, int red, int green, int blue, int alpha, int depth,
               int stencil, int mode) {
  const WindowHints hints = takeWindowHints();
  if (!g_initialised || g.window || mode != kWindow) return 0;
  newWindowSize(width, height);

  // Colour bits of 0 or less leave the choice to the display; alpha, depth and stencil
  // bits of 0 or less ask for none.
  auto colour = [](int bits) { return bits > 0 ? bits : GLFW_DONT_CARE; };
  auto other = [](int bits) { return bits > 0 ? bits : 0; };
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_RED_BITS, colour(red));
  glfwWindowHint(GLFW_GREEN_BITS, colour(green));
  glfwWindowHint(GLFW_BLUE_BITS, colour(blue));
  glfwWindowHint(GLFW_ALPHA_BITS, other(alpha));
  glfwWindowHint(GLFW_DEPTH_BITS, other(depth));
  glfwWindowHint(GLFW_STENCIL_BITS, other(stencil));
  glfwWindowHint(GLFW_VISIBLE, hints.visible ? GLFW_TRUE : GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(width, height, kNewWindowTitle, nullptr, nullptr);
  if (!window) {
    // The bits are preferences: take what the display offers by default.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, hints.visible ? GLFW_TRUE : GLFW_FALSE);
    window = glfwCreateWindow(width, height, kNewWindowTitle, nullptr, nullptr);
  }
  if (!window) return 0;
#if defined(_WIN32)
  // A hidden window is reached through its icon in the notification area; without one it
  // is shown, so that it can still be used and ended.
  if (!hints.visible && !tray::add()) {
    std::fprintf(stderr,
                 "window: no notification-area icon could be made: the window is "
                 "shown instead\n");
    glfwShowWindow(window);
  }
#endif

  g.window = window;
  g.wayland = onWayland();
  g.pressed.clear();
  int clientWidth = 0, clientHeight = 0;
  glfwGetWindowSize(window, &clientWidth, &clientHeight);
  windowEvents().open(clientWidth, clientHeight, glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0);

  glfwSetKeyCallback(window, onKey);
  glfwSetScrollCallback(window, onScroll);
  glfwSetWindowSizeCallback(window, onSize);
  glfwSetWindowIconifyCallback(window, onIconify);
  glfwSetWindowCloseCallback(window, onClose);

  glfwMakeContextCurrent(window);
  if (g.wayland) glfwSwapInterval(0);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
  return 1;
}

void swapInterval(int interval) {
  if (g.window) glfwSwapInterval(g.wayland ? 0 : interval);
}

double getTime() { return glfwGetTime(); }

int getWindowParam(int param) {
  if (!g.window) return 0;
  switch (param) {
    case kActive:
      return glfwGetWindowAttrib(g.window, GLFW_FOCUSED);
    case kRedBits:
      return frameBits(GL_RED_BITS);
    case kGreenBits:
      return frameBits(GL_GREEN_BITS);
    case kBlueBits:
      return frameBits(GL_BLUE_BITS);
    case kAlphaBits:
      return frameBits(GL_ALPHA_BITS);
    case kDepthBits:
      return frameBits(GL_DEPTH_BITS);
    case kStencilBits:
      return frameBits(GL_STENCIL_BITS);
    case kVisible:
      return glfwGetWindowAttrib(g.window, GLFW_VISIBLE);
    default:
      return windowEvents().param(param) > 0 ? 1 : 0;
  }
}

void swapBuffers() {
  if (!g.window) return;
  glfwSwapBuffers(g.window);
  if (windowEvents().autoPoll()) pollEvents();
}

void setWindowTitle(const char* title) {
  if (g.window && title) glfwSetWindowTitle(g.window, title);
}

void setStatusText(const char* text) {
#if defined(_WIN32)
  if (g.window && text) tray::setTip(text);
#else
  (void)text;
#endif
}

void pollEvents() {
  if (!g.window) return;
  glfwPollEvents();
#if defined(_WIN32)
  // What was chosen in the icon's menu since the last poll.
  const bool shown =
      glfwGetWindowAttrib(g.window, GLFW_VISIBLE) && !glfwGetWindowAttrib(g.window, GLFW_ICONIFIED);
  const tray::Choice choice = tray::poll(shown);
  if (choice.toggle && shown) {
    glfwHideWindow(g.window);
  } else if (choice.toggle) {
    glfwShowWindow(g.window);
    glfwRestoreWindow(g.window);
    glfwFocusWindow(g.window);
  }
  if (choice.quit) windowEvents().closeRequest();
#endif
  windowEvents().deliver(clientSize);
}

}  // namespace platform::window
