// The process's standard streams, made safe before anything else runs.
#pragma once

namespace platform {

// Called first thing in the process, before any constructor of the program opens a file:
// each of descriptors 0, 1 and 2 that is closed is opened on the null device, so that no
// file the program opens later becomes its standard input or output; a reader of standard
// output that goes away no longer ends the process (SIGPIPE is ignored; the write fails
// instead); standard output is line-buffered, also into a pipe or the journal.
void prepareStandardStreams();

// For an end with a reason on standard error: when the program's console is its own (on
// Windows, a console opened for this process alone, as for a start from Explorer or a
// shortcut) and shows both standard error and the keyboard, writes "Press a key to close
// this window" there and waits for a key, so that the reason can be read before the
// window goes. Returns at once everywhere else: in a console the user typed the command
// in, with standard error or input redirected, and on POSIX systems.
void holdOwnConsole();

// Writes out what standard output holds. After a write error on it (its reader went
// away), standard output is the null device from then on: nothing more is tried, and
// nothing else changes.
void flushStandardOutput();

}  // namespace platform
