// The null window: the windowing layer without a display, with the state a real window
// keeps and the same callbacks at the same moments. A test feeds it what a user would do
// and reads what the program did to it. What is fed is queued and delivered by the next
// pollEvents() (or swapBuffers() while auto-polling), as a real window's events are; with
// no window open it is dropped.
//
// The null display offers one framebuffer format: 8 bits per colour and alpha, 24 depth
// and 8 stencil bits. It has no GL context: the GL calls do nothing (see null_gl.cpp).
#pragma once

#include <functional>
#include <string>

namespace platform::window::null {

// The user's input, in the windowing layer's key codes.
void pressKey(int key);
void releaseKey(int key);
void scrollWheel(double notches);  // away from the user is positive
void iconify();
void restore();
void resize(int width, int height);  // the client size the user gave the window
void requestClose();                 // the close box, Alt+F4
void setVisible(bool visible);       // shown or hidden, as from the notification area

// Called at the start of every pollEvents() with that poll's number (1 for the first
// after the window opened); what it feeds is delivered by the same poll. nullptr removes
// it; terminate() keeps it, so a test can script a whole run of the program.
void setPollHook(std::function<void(long poll)> hook);

// The clock runs from init() like a real one; holdTime() stops it at `seconds`, read by
// getTime() until the next holdTime(); runTime() lets it run on from there.
void holdTime(double seconds);
void runTime();

// Whether openWindow() succeeds: a machine without a display refuses, and init() fails.
void setDisplayAvailable(bool available);

// The window last opened. Its title, size and counts stay readable after it is closed,
// until the next one opens.
bool isOpen();
bool isVisible();  // open and not hidden
std::string title();
std::string statusText();                  // the last status text given while it was open
void windowSize(int* width, int* height);  // the size it has, minimised or not
long swapCount();                          // swapBuffers() calls
long pollCount();

}  // namespace platform::window::null
