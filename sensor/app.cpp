#include "sensor/app.h"

triangleApp::triangleApp(const platform::Services& services)
    : m_monitors(services.monitors), m_shell(services.shell) {}

triangleApp::~triangleApp() { releasePhysicalMonitors(); }
