// Sensor mode: the preview window, the camera set-up and the loop that measures, draws and
// handles input until Esc is pressed or the window is closed.
#pragma once

class triangleApp;

// Runs sensor mode with `app` on the given camera: the window's callbacks reach `app` while
// it runs. Returns true when the loop ends, or false at once when the window cannot be
// opened (then the camera is never set up).
bool sensorMode(triangleApp& app, int device);

// The windowing layer's callbacks.
void keyfun(int key, int action);
void mousewheelfun(int position);
void windowsizefun(int width, int height);
