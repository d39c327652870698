// The windowing layer without a display (see null.h): the window's state kept here, the
// events a test feeds handed on through the same queue as the GLFW backend's.
#include "platform/window/null.h"

#include <chrono>
#include <utility>

#include "platform/window/events.h"
#include "platform/window/window.h"

namespace platform::window {
namespace {

using Clock = std::chrono::steady_clock;

struct Window {
  bool open = false;
  std::string title;
  int width = 0, height = 0;  // the client size, kept while minimised
  int alpha = 0, depth = 0, stencil = 0;
  bool visible = true;
  std::string statusText;
  long swaps = 0;
  long polls = 0;
};

// What init() to terminate() covers: terminate() replaces it whole with a fresh State and puts
// back only the window's record.
struct State {
  bool initialised = false;
  Clock::time_point start;
  Window window;
};

// The variables beside g are outside State, so a display setting, poll hook or held time survives
// terminate() and applies to the next run.
State g;
bool g_displayAvailable = true;
std::function<void(long)> g_pollHook;
bool g_timeHeld = false;
double g_heldTime = 0;

void clientSize(int* width, int* height) {
  *width = g.window.width;
  *height = g.window.height;
}

}  // namespace

// A repeated call succeeds without restarting the clock, since start is set only on the change to
// initialised.
int init() {
  if (!g_displayAvailable) return 0;
  if (!g.initialised) g.initialised = true, g.start = Clock::now();
  return 1;
}

void terminate() {
  // The last window's record stays readable; the library forgets everything else.
  Window last = std::move(g.window);
  // With open false, input fed from now on is dropped and swaps and polls are no longer counted.
  last.open = false;
  g = State{};
  g.window = std::move(last);
  windowEvents().reset();
}

// Refuses before init(), while a window is open, and for a mode other than kWindow. The colour
// bits asked for are ignored, as getWindowParam() reports 8 for each.
int openWindow(int width, int height, int, int, int, int alpha, int depth, int stencil, int mode) {
  const WindowHints hints = takeWindowHints();
  if (!g.initialised || g.window.open || mode != kWindow) return 0;
  newWindowSize(width, height);
  // A new record, so the status text is empty and swaps and polls restart at 0. Any positive
  // request gets the one format on offer: 16 depth bits asked for give 24, and 0 gives 0.
  g.window = Window{true,
                    kNewWindowTitle,
                    width,
                    height,
                    alpha > 0 ? 8 : 0,
                    depth > 0 ? 24 : 0,
                    stencil > 0 ? 8 : 0,
                    hints.visible,
                    std::string()};
  windowEvents().open(width, height, false);
  return 1;
}

void swapInterval(int) {}

// A held time wins even before init(); a running clock reads 0 until then.
double getTime() {
  if (g_timeHeld) return g_heldTime;
  if (!g.initialised) return 0;
  return std::chrono::duration<double>(Clock::now() - g.start).count();
}

int getWindowParam(int param) {
  if (!g.window.open) return 0;
  switch (param) {
    case kActive:
      return windowEvents().param(kIconified) || !g.window.visible ? 0 : 1;
    case kVisible:
      return g.window.visible ? 1 : 0;
    case kRedBits:
    case kGreenBits:
    case kBlueBits:
      return 8;
    case kAlphaBits:
      return g.window.alpha;
    case kDepthBits:
      return g.window.depth;
    case kStencilBits:
      return g.window.stencil;
    default:
      // Other parameters come from the event queue's record, reduced to 1 for a positive value and
      // 0 for the rest.
      return windowEvents().param(param) > 0 ? 1 : 0;
  }
}

void swapBuffers() {
  if (!g.window.open) return;
  ++g.window.swaps;
  // While auto-polling, a swap therefore also counts as a poll and runs the poll hook.
  if (windowEvents().autoPoll()) pollEvents();
}

void setWindowTitle(const char* title) {
  if (g.window.open && title) g.window.title = title;
}

void setStatusText(const char* text) {
  if (g.window.open && text) g.window.statusText = text;
}

void pollEvents() {
  if (!g.window.open) return;
  const long poll = ++g.window.polls;
  if (g_pollHook) g_pollHook(poll);
  windowEvents().deliver(clientSize);
}

namespace null {

void pressKey(int key) {
  if (g.window.open) windowEvents().key(key, kPress);
}

void releaseKey(int key) {
  if (g.window.open) windowEvents().key(key, kRelease);
}

void scrollWheel(double notches) {
  if (g.window.open) windowEvents().scroll(notches);
}

void iconify() {
  if (g.window.open) windowEvents().iconify(true);
}

void restore() {
  if (g.window.open) windowEvents().iconify(false);
}

// The new size is readable at once through windowSize(), before the poll that delivers the event.
// Zero is accepted; a negative size is dropped.
void resize(int width, int height) {
  if (!g.window.open || width < 0 || height < 0) return;
  g.window.width = width;
  g.window.height = height;
  windowEvents().resized(width, height);
}

// Takes effect at once without queueing an event; a hidden window also stops being kActive.
void setVisible(bool visible) {
  if (g.window.open) g.window.visible = visible;
}

void requestClose() {
  if (g.window.open) windowEvents().closeRequest();
}

void setPollHook(std::function<void(long poll)> hook) { g_pollHook = std::move(hook); }

void holdTime(double seconds) { g_timeHeld = true, g_heldTime = seconds; }

// Held at 5 s, the start becomes now minus 5 s, so getTime() goes on from 5. With no time held it
// returns early, or the start would jump.
void runTime() {
  if (!g_timeHeld) return;
  g_timeHeld = false;
  // From the held reading on: the clock's start moves by the time it stood.
  g.start = Clock::now() -
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_heldTime));
}

// Read by init() alone, so a window already open stays open.
void setDisplayAvailable(bool available) { g_displayAvailable = available; }

bool isOpen() { return g.window.open; }
// A minimised window still counts as visible here.
bool isVisible() { return g.window.open && g.window.visible; }
std::string statusText() { return g.window.statusText; }
std::string title() { return g.window.title; }
void windowSize(int* width, int* height) { clientSize(width, height); }
long swapCount() { return g.window.swaps; }
long pollCount() { return g.window.polls; }

}  // namespace null
}  // namespace platform::window
