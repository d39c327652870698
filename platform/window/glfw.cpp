// The windowing layer over GLFW 3. GLFW 3 differs from the interface the program is written
// against in a few ways that this file evens out:
// - Its callbacks may run during other calls on some systems; here every GLFW event is
//   queued and handed to our callbacks only at the end of pollEvents().
// - It reports scroll offsets; we keep the running total of whole notches.
// - Its key tokens name positions on a US keyboard and it reports auto-repeat; we give the
//   character the key has in the user's layout, the older special key numbering, and
//   presses and releases only.
// - A minimised window keeps its size in GLFW 3 on X11; we report 0 × 0 while minimised.
// - A close request only sets a flag in GLFW 3; we show it as the window parameter kOpened
//   turning 0, so the program can end cleanly.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/window/input.h"
#include "platform/window/window.h"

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

struct Event {
  enum Kind { key, scroll, size, iconify, close } kind;
  int a = 0, b = 0;  // key: code, action; size: width, height; iconify: iconified
  double offset = 0;
};

struct State {
  GLFWwindow* window = nullptr;
  KeyCallback keyfun = nullptr;
  MouseWheelCallback wheelfun = nullptr;
  WindowSizeCallback sizefun = nullptr;
  KeyStates keys;
  WheelCounter wheel;
  std::vector<Event> pending;
  std::unordered_map<int, int> pressed;  // scancode -> code given at the press
  bool iconified = false;
  bool closeRequested = false;
  bool autoPoll = true;
  int width = 0, height = 0;  // the client size as last reported
};

State g;

void onKey(GLFWwindow*, int key, int scancode, int action, int) {
  if (action == GLFW_PRESS) {
    const int code = keyCode(key, scancode);
    if (code < 0) return;
    g.pressed[scancode] = code;
    g.pending.push_back({Event::key, code, kPress});
  } else if (action == GLFW_RELEASE) {
    // The release carries the code of its press, even if the layout changed meanwhile.
    const auto it = g.pressed.find(scancode);
    if (it == g.pressed.end()) return;
    g.pending.push_back({Event::key, it->second, kRelease});
    g.pressed.erase(it);
  }
}

void onScroll(GLFWwindow*, double, double y) { g.pending.push_back({Event::scroll, 0, 0, y}); }

void onSize(GLFWwindow*, int width, int height) {
  g.pending.push_back({Event::size, width, height});
}

void onIconify(GLFWwindow*, int iconified) {
  g.pending.push_back({Event::iconify, iconified ? 1 : 0});
}

void onClose(GLFWwindow* window) {
  glfwSetWindowShouldClose(window, GLFW_FALSE);
  g.pending.push_back({Event::close});
}

void onError(int code, const char* description) {
  std::fprintf(stderr, "GLFW error 0x%X: %s\n", static_cast<unsigned>(code), description);
}

// Reports a client size to the size callback when it differs from the last one.
void reportSize(int width, int height) {
  if (width == g.width && height == g.height) return;
  g.width = width;
  g.height = height;
  if (g.sizefun) g.sizefun(width, height);
}

void deliver(const Event& event) {
  switch (event.kind) {
    case Event::key: {
      const bool report = event.b == kPress ? g.keys.press(event.a) : g.keys.release(event.a);
      if (report && g.keyfun) g.keyfun(event.a, event.b);
      break;
    }
    case Event::scroll: {
      const int position = g.wheel.add(event.offset);
      if (g.wheelfun) g.wheelfun(position);
      break;
    }
    case Event::size:
      if (!g.iconified) reportSize(event.a, event.b);
      break;
    case Event::iconify:
      if (g.iconified == (event.a != 0)) break;
      g.iconified = event.a != 0;
      if (g.iconified) {
        reportSize(0, 0);
      } else {
        int width = 0, height = 0;
        glfwGetWindowSize(g.window, &width, &height);
        reportSize(width, height);
      }
      break;
    case Event::close:
      g.closeRequested = true;
      break;
  }
}

int frameBits(GLenum name) {
  GLint bits = 0;
  glGetIntegerv(name, &bits);
  return bits;
}

}  // namespace

int init() {
  glfwSetErrorCallback(onError);
  return glfwInit() == GLFW_TRUE ? 1 : 0;
}

void terminate() {
  glfwTerminate();
  g = State{};
}

int openWindow(int width, int height, int red, int green, int blue, int alpha, int depth,
               int stencil, int mode) {
  if (g.window || mode != kWindow) return 0;
  // A size of 0 takes the other side at 4:3, or 640 × 480 when both are 0.
  if (width <= 0 && height <= 0) width = 640, height = 480;
  if (width <= 0) width = height * 4 / 3;
  if (height <= 0) height = width * 3 / 4;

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
  GLFWwindow* window = glfwCreateWindow(width, height, "GLFW Window", nullptr, nullptr);
  if (!window) {
    // The bits are preferences: take what the display offers by default.
    glfwDefaultWindowHints();
    window = glfwCreateWindow(width, height, "GLFW Window", nullptr, nullptr);
  }
  if (!window) return 0;

  g.window = window;
  g.keys.reset();
  g.wheel.reset();
  g.pending.clear();
  g.pressed.clear();
  g.closeRequested = false;
  g.iconified = glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0;
  glfwGetWindowSize(window, &g.width, &g.height);
  if (g.iconified) g.width = g.height = 0;

  glfwSetKeyCallback(window, onKey);
  glfwSetScrollCallback(window, onScroll);
  glfwSetWindowSizeCallback(window, onSize);
  glfwSetWindowIconifyCallback(window, onIconify);
  glfwSetWindowCloseCallback(window, onClose);

  glfwMakeContextCurrent(window);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
  return 1;
}

void setKeyCallback(KeyCallback callback) {
  if (g.window) g.keyfun = callback;
}

void setMouseWheelCallback(MouseWheelCallback callback) {
  if (!g.window) return;
  g.wheelfun = callback;
  if (callback) callback(g.wheel.position());
}

void setWindowSizeCallback(WindowSizeCallback callback) {
  if (!g.window) return;
  g.sizefun = callback;
  if (callback) callback(g.width, g.height);
}

void enable(int token) {
  if (token == kStickyKeys) g.keys.setSticky(true);
  if (token == kAutoPollEvents) g.autoPoll = true;
}

void disable(int token) {
  if (token == kStickyKeys) g.keys.setSticky(false);
  if (token == kAutoPollEvents) g.autoPoll = false;
}

void swapInterval(int interval) {
  if (g.window) glfwSwapInterval(interval);
}

double getTime() { return glfwGetTime(); }

int getWindowParam(int param) {
  if (!g.window) return 0;
  switch (param) {
    case kOpened:
      return g.closeRequested ? 0 : 1;
    case kActive:
      return glfwGetWindowAttrib(g.window, GLFW_FOCUSED);
    case kIconified:
      return g.iconified ? 1 : 0;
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
    default:
      return 0;
  }
}

void getWindowSize(int* width, int* height) {
  if (width) *width = g.window ? g.width : 0;
  if (height) *height = g.window ? g.height : 0;
}

void swapBuffers() {
  if (!g.window) return;
  glfwSwapBuffers(g.window);
  if (g.autoPoll) pollEvents();
}

void setWindowTitle(const char* title) {
  if (g.window && title) glfwSetWindowTitle(g.window, title);
}

void pollEvents() {
  if (!g.window) return;
  glfwPollEvents();
  // Callbacks may poll or end the library themselves; take the batch out first.
  std::vector<Event> events;
  events.swap(g.pending);
  for (const Event& event : events) {
    if (!g.window) return;
    deliver(event);
  }
}

int getKey(int key) { return g.window ? g.keys.query(key) : kRelease; }

}  // namespace platform::window
