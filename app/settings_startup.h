// The settings at start: the file read once, before any monitor or camera is touched, and
// handed to the application object.
#pragma once

#include "sensor/settings.h"

class triangleApp;

// The settings file's settings, defaults when there is no file. A file that cannot be read
// or is wrong ends the program with one line on stderr and exit status 2.
settings::Settings readSettingsOrExit();

// Gives `app` the settings; with remember_offset, restores the saved wheel offset and
// keeps each new one in the state file; with follow_manual too, the monitors' own offsets.
void applySettings(triangleApp& app, const settings::Settings& settings);
