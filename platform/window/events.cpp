/*
 * Queues window events and later replays them, in order, into the program's callbacks. The
 * backend's reports only append to m_pending; deliver() takes the batch, updates the key, wheel,
 * size, minimised and close state, and calls the matching callback where one is set. The free
 * functions reach this state through the one object windowEvents() returns. open() has to come
 * before callbacks are registered, since a registration without an open window is dropped.
 */
#include "platform/window/events.h"

namespace platform::window {

void newWindowSize(int& width, int& height) {
  if (width <= 0 && height <= 0) width = 640, height = 480;
  // Multiplying before dividing keeps the ratio in whole numbers: a height of 600 gives 600 * 4 /
  // 3 = 800, while 4 / 3 taken first would be 1.
  if (width <= 0) width = height * 4 / 3;
  if (height <= 0) height = width * 3 / 4;
}

namespace {
WindowHints g_hints;
}  // namespace

WindowHints takeWindowHints() {
  const WindowHints hints = g_hints;
  // Cleared on every take, so a hint meant for one window does not reach the next, even when that
  // window fails to open.
  g_hints = WindowHints{};
  return hints;
}

void openWindowHint(int target, int hint) {
  if (target == kVisible) g_hints.visible = hint != 0;
}

void WindowEvents::open(int width, int height, bool iconified) {
  m_open = true;
  m_keys.reset();
  m_wheel.reset();
  m_pending.clear();
  m_closeRequested = false;
  m_iconified = iconified;
  // Starting from 0 × 0 while minimised makes the restored size differ from the stored one, so
  // reportSize() passes it on.
  m_width = iconified ? 0 : width;
  m_height = iconified ? 0 : height;
}

void WindowEvents::setKeyCallback(KeyCallback callback) {
  if (m_open) m_keyfun = callback;
}

void WindowEvents::setMouseWheelCallback(MouseWheelCallback callback) {
  if (!m_open) return;
  m_wheelfun = callback;
  if (callback) callback(m_wheel.position());
}

void WindowEvents::setWindowSizeCallback(WindowSizeCallback callback) {
  if (!m_open) return;
  m_sizefun = callback;
  if (callback) callback(m_width, m_height);
}

void WindowEvents::setEnabled(int token, bool on) {
  if (token == kStickyKeys) m_keys.setSticky(on);
  if (token == kAutoPollEvents) m_autoPoll = on;
}

void WindowEvents::key(int code, int action) { m_pending.push_back({Event::key, code, action}); }

void WindowEvents::scroll(double notches) { m_pending.push_back({Event::scroll, 0, 0, notches}); }

void WindowEvents::resized(int width, int height) {
  m_pending.push_back({Event::size, width, height});
}

void WindowEvents::iconify(bool iconified) {
  m_pending.push_back({Event::iconify, iconified ? 1 : 0});
}

void WindowEvents::closeRequest() { m_pending.push_back({Event::close}); }

void WindowEvents::deliver(void (*clientSize)(int*, int*)) {
  // Callbacks may poll or end the library themselves; take the batch out first.
  std::vector<Event> events;
  // Events queued by a callback land in the emptied m_pending and wait for the next deliver().
  events.swap(m_pending);
  for (const Event& event : events) {
    if (!m_open) return;
    deliver(event, clientSize);
  }
}

void WindowEvents::deliver(const Event& event, void (*clientSize)(int*, int*)) {
  switch (event.kind) {
    case Event::key: {
      // The key state is updated even when no callback is set, since getKey() reads it too; the
      // result decides whether the event is reported.
      const bool report = event.b == kPress ? m_keys.press(event.a) : m_keys.release(event.a);
      if (report && m_keyfun) m_keyfun(event.a, event.b);
      break;
    }
    case Event::scroll: {
      const int position = m_wheel.add(event.offset);
      if (m_wheelfun) m_wheelfun(position);
      break;
    }
    case Event::size:
      // A size that arrives while minimised is dropped; the restore below reads the size afresh.
      if (!m_iconified) reportSize(event.a, event.b);
      break;
    case Event::iconify:
      if (m_iconified == (event.a != 0)) break;
      m_iconified = event.a != 0;
      if (m_iconified) {
        reportSize(0, 0);
      } else {
        int width = 0, height = 0;
        clientSize(&width, &height);
        reportSize(width, height);
      }
      break;
    case Event::close:
      // Only the flag is set: m_open stays true, so later events of the batch are still delivered.
      m_closeRequested = true;
      break;
  }
}

// Reports a client size to the size callback when it differs from the last one.
void WindowEvents::reportSize(int width, int height) {
  if (width == m_width && height == m_height) return;
  // Stored before the call, so getWindowSize() inside the callback already gives the new size.
  m_width = width;
  m_height = height;
  if (m_sizefun) m_sizefun(width, height);
}

int WindowEvents::param(int param) const {
  if (param == kOpened) return m_open && !m_closeRequested ? 1 : 0;
  if (param == kIconified) return m_open && m_iconified ? 1 : 0;
  return -1;
}

void WindowEvents::size(int* width, int* height) const {
  if (width) *width = m_open ? m_width : 0;
  if (height) *height = m_open ? m_height : 0;
}

WindowEvents& windowEvents() {
  static WindowEvents events;
  return events;
}

void setKeyCallback(KeyCallback callback) { windowEvents().setKeyCallback(callback); }

void setMouseWheelCallback(MouseWheelCallback callback) {
  windowEvents().setMouseWheelCallback(callback);
}

void setWindowSizeCallback(WindowSizeCallback callback) {
  windowEvents().setWindowSizeCallback(callback);
}

void enable(int token) { windowEvents().setEnabled(token, true); }

void disable(int token) { windowEvents().setEnabled(token, false); }

void getWindowSize(int* width, int* height) { windowEvents().size(width, height); }

int getKey(int key) { return windowEvents().keyState(key); }

}  // namespace platform::window
