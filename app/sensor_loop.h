// Sensor mode: the preview window, the camera set-up and the loop that measures, draws and
// handles input until Esc is pressed or the window is closed.
#pragma once

class triangleApp;

// The one application object, defined with the entry point.
extern triangleApp g_app;

// Runs sensor mode on the given camera. Returns when the loop ends, or at once when the
// window cannot be opened (then the camera is never set up).
void sensorMode(int device);

// The windowing layer's callbacks.
void keyfun(int key, int action);
void mousewheelfun(int position);
void windowsizefun(int width, int height);
