// The process's standard streams, made safe before anything else runs.
#pragma once

namespace platform {

// Called first thing in the process, before any constructor of the program opens a file:
// each of descriptors 0, 1 and 2 that is closed is opened on the null device, so that no
// file the program opens later becomes its standard input or output; a reader of standard
// output that goes away no longer ends the process (SIGPIPE is ignored; the write fails
// instead); standard output is line-buffered, also into a pipe or the journal.
void prepareStandardStreams();

// Writes out what standard output holds. After a write error on it (its reader went
// away), standard output is the null device from then on: nothing more is tried, and
// nothing else changes.
void flushStandardOutput();

}  // namespace platform
