// The sim platform's journal: one line per state change, appended to the file named by
// SOLMIRA_SIM_JOURNAL, so tests see exactly what the program did to its "hardware".
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace platform::sim {

class Journal {
 public:
  // An empty path journals nothing.
  explicit Journal(const std::string& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // printf-style; a line break is added. Safe from any thread.
  void write(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex m_mutex;
  std::FILE* m_file = nullptr;
};

// The journal of this process, named by SOLMIRA_SIM_JOURNAL.
Journal& processJournal();

}  // namespace platform::sim
