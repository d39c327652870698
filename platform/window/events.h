// What both window backends do alike once the system has reported an event: the event is
// queued, and handed to the program's callbacks only at the end of pollEvents(), through
// the key states (presses and releases only, sticky keys), the wheel position, the client
// size (0 × 0 while minimised) and the close request.
#pragma once

#include <vector>

#include "platform/window/input.h"
#include "platform/window/window.h"

namespace platform::window {

// The title of a new window, as the older interface gave it.
inline constexpr const char* kNewWindowTitle = "GLFW Window";

// The client size of a new window for the size asked: a side of 0 or less takes the other
// side at 4:3, or 640 × 480 when both are.
void newWindowSize(int& width, int& height);

// The hints given for the next window, handed to the backend's openWindow once: the next
// window starts from the defaults again.
struct WindowHints {
  bool visible = true;
};
WindowHints takeWindowHints();

class WindowEvents {
 public:
  // A window opened with this client size: keys, wheel, queued events and a close
  // request start afresh, and so does sticky keys (off). Callbacks and auto-polling stay.
  void open(int width, int height, bool iconified);
  // The library ended: the window and every callback are forgotten.
  void reset() { *this = WindowEvents{}; }
  bool isOpen() const { return m_open; }

  // Need an open window; the wheel and the size callback are called once at once.
  void setKeyCallback(KeyCallback callback);
  void setMouseWheelCallback(MouseWheelCallback callback);
  void setWindowSizeCallback(WindowSizeCallback callback);
  // kStickyKeys and kAutoPollEvents; other tokens are ignored.
  void setEnabled(int token, bool on);
  bool autoPoll() const { return m_autoPoll; }

  // Events as the system reports them, queued until deliver().
  void key(int code, int action);
  void scroll(double notches);
  void resized(int width, int height);
  void iconify(bool iconified);
  void closeRequest();

  // Hands the queued events to the callbacks in order; `clientSize` reads the window's
  // size when it is restored. Stops when a callback ends the library.
  void deliver(void (*clientSize)(int* width, int* height));

  // kOpened and kIconified; -1 for any other parameter, which is the backend's to answer.
  int param(int param) const;
  void size(int* width, int* height) const;
  int keyState(int key) { return m_open ? m_keys.query(key) : kRelease; }

 private:
  struct Event {
    enum Kind { key, scroll, size, iconify, close } kind;
    int a = 0, b = 0;  // key: code, action; size: width, height; iconify: iconified
    double offset = 0;
  };
  void reportSize(int width, int height);
  void deliver(const Event& event, void (*clientSize)(int*, int*));

  bool m_open = false;
  KeyCallback m_keyfun = nullptr;
  MouseWheelCallback m_wheelfun = nullptr;
  WindowSizeCallback m_sizefun = nullptr;
  KeyStates m_keys;
  WheelCounter m_wheel;
  std::vector<Event> m_pending;
  bool m_iconified = false;
  bool m_closeRequested = false;
  bool m_autoPoll = true;
  int m_width = 0, m_height = 0;  // the client size as last reported
};

// The events of the one window. The window functions that only hand on to it (the
// callbacks' registration, enable, disable, getWindowSize, getKey) are defined with it in
// events.cpp; the backend feeds it, delivers it and resets it.
WindowEvents& windowEvents();

}  // namespace platform::window
