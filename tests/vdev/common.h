// What the device models share: the clock, the lock on the shared state, the journal.
#pragma once

#include <cstdint>
#include <string_view>

#include "tests/vdev/state.h"

namespace vdev {

// CLOCK_MONOTONIC in nanoseconds (the same clock in every process).
std::int64_t nowNs();

// Holds the state's lock while alive. A process that died holding it leaves the state as
// it was; the next holder goes on with it.
class Locked {
 public:
  explicit Locked(State& state);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  State& m_state;
};

// Makes the lock of a fresh state process-shared and robust.
void initLock(State& state);

// Appends one line (without its line break) to the journal, if there is one: a single
// write to a file opened for appending, so lines of different processes never mix.
void journal(std::string_view line);

// The journal file; set once, before any device is used ("" for none).
void setJournal(const char* path);

}  // namespace vdev
