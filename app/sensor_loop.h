// Sensor mode: the preview window, the camera set-up and the loop that measures, draws and
// handles input until Esc is pressed or the window is closed.
#pragma once

#include <string>

#include "sensor/settings.h"

class triangleApp;

// Runs sensor mode with `app` on the given camera: the window's callbacks reach `app` while
// it runs. Returns true when the loop ends, or false at once when the window cannot be
// opened (then the camera is never set up). With the preview hidden the window opens
// hidden and is drawn only if it is shown (from the notification area on Windows).
bool sensorMode(triangleApp& app, int device,
                settings::Preview preview = settings::Preview::window);

// The status line for a hidden window (the notification-area icon's tooltip on Windows):
// the last percentage applied, -1 before the first.
std::string statusText(int percent);

// The windowing layer's callbacks.
void keyfun(int key, int action);
void mousewheelfun(int position);
void windowsizefun(int width, int height);
