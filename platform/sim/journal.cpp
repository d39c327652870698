#include "platform/sim/journal.h"

#include <cstdarg>
#include <cstdlib>

namespace platform::sim {

Journal::Journal(const std::string& path) {
  if (!path.empty()) m_file = std::fopen(path.c_str(), "ae");
}

Journal::~Journal() {
  if (m_file) std::fclose(m_file);
}

void Journal::write(const char* format, ...) {
  if (!m_file) return;
  std::lock_guard lock(m_mutex);
  va_list args;
  va_start(args, format);
  std::vfprintf(m_file, format, args);
  va_end(args);
  std::fputc('\n', m_file);
  // Flushed at once so a test reading the file sees every line, also after a crash.
  std::fflush(m_file);
}

Journal& processJournal() {
  static Journal journal([] {
    const char* path = std::getenv("SOLMIRA_SIM_JOURNAL");
    return std::string(path ? path : "");
  }());
  return journal;
}

}  // namespace platform::sim
