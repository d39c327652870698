#include "platform/monitors/linux/ddc_waits.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/files/files.h"
#include "platform/os/report.h"

namespace platform {

namespace {

// A file of a few dozen monitors is far below this; anything larger is not this
// program's, and is not read.
constexpr std::size_t kMaxFileSize = 16 * 1024;
constexpr std::size_t kMaxMonitors = 64;

std::size_t stepOf(double multiplier) {
  for (std::size_t i = kDdcWaitStepCount; i-- > 0;)
    if (multiplier >= kDdcWaitSteps[i] - 1e-6) return i;
  return 0;
}

bool validIdentity(const std::string& identity) {
  if (identity.empty() || identity.size() > 64) return false;
  for (const char c : identity)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

}  // namespace

DdcWaits::DdcWaits(std::optional<std::string> path) : m_path(std::move(path)) {}

std::string DdcWaits::format(const std::map<std::string, double>& waits) {
  std::string text;
  for (const auto& [identity, multiplier] : waits) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %.2f\n", identity.c_str(), multiplier);
    text += line;
  }
  return text;
}

std::map<std::string, double> DdcWaits::parse(const std::string& text) {
  std::map<std::string, double> waits;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line) && waits.size() < kMaxMonitors) {
    std::istringstream fields(line);
    std::string identity, value, rest;
    if (!(fields >> identity >> value) || (fields >> rest) || !validIdentity(identity)) continue;
    char* end = nullptr;
    const double multiplier = std::strtod(value.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(multiplier) || multiplier < 1.0 ||
        multiplier > kDdcWaitSteps[kDdcWaitStepCount - 1] + 1e-6)
      continue;
    waits[identity] = kDdcWaitSteps[stepOf(multiplier)];
  }
  return waits;
}

// Read once, at the first monitor's read: only a regular file of a sensible size (not a
// FIFO, which would block, nor a device), so that whatever is found there can do no harm.
// A file that cannot be read is as none: the waits are learnt again.
void DdcWaits::load() {
  if (m_loaded) return;
  m_loaded = true;
  if (!m_path) return;
  std::string text, error;
  if (files::readFile(*m_path, text, error, kMaxFileSize + 1) == files::Read::ok)
    m_waits = parse(text);
}

std::size_t DdcWaits::step(const std::string& identity) {
  load();
  const auto it = m_waits.find(identity);
  return it == m_waits.end() ? 0 : stepOf(it->second);
}

void DdcWaits::remember(const std::string& identity, std::size_t step) {
  load();
  if (!validIdentity(identity) || step >= kDdcWaitStepCount) return;
  const auto it = m_waits.find(identity);
  // Libddcutil's own wait needs no line; a monitor that needs it again loses its line.
  if (step == 0 ? it == m_waits.end() : it != m_waits.end() && stepOf(it->second) == step) return;
  if (step == 0)
    m_waits.erase(it);
  else if (it == m_waits.end() && m_waits.size() >= kMaxMonitors)
    return;
  else
    m_waits[identity] = kDdcWaitSteps[step];
  if (!m_path) return;
  std::string error;
  if (!files::writeFileAtomically(*m_path, format(m_waits), error))
    os::reportFailure("ddcutil", "monitor waits not saved", error);
}

}  // namespace platform
