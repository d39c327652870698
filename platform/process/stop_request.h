// A request from outside to end the program the way Esc does: Ctrl+C, Ctrl+\ (SIGQUIT,
// which would otherwise end it without putting the camera back), SIGTERM (a logout,
// `systemctl stop`), SIGHUP or, on Windows, the console's close and Ctrl+C events. Once
// installed, the request is only noted; the sensor loop sees it at the end of its pass,
// shuts down as for Esc, and the camera is stopped with its settings put back. Further
// requests while that clean-up runs change nothing, except, on POSIX, a Ctrl+C 5 s or
// more after the first request, which ends the program at once.
#pragma once

namespace platform {

void installStopRequestHandlers();
bool stopRequested();

// The clock the requests are timed on, in milliseconds: the monotonic clock unless a test
// gives one of its own (nullptr gives the monotonic clock back). It is read inside the
// signal handler, so it must be async-signal-safe. Windows times no request.
using StopRequestClock = long long (*)();
void setStopRequestClock(StopRequestClock clock);

}  // namespace platform
