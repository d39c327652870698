/*
 * Loads a shared library on first need and fills function pointers from it, all or none. Binding
 * and lookup both go through open, where call_once limits the load and its error report to a
 * single attempt, whichever thread comes first.
 */
#include "platform/os/library.h"

#include <dlfcn.h>

#include <cstdio>
#include <utility>

#include "platform/os/report.h"

namespace platform::os {

Library::Library(const char* prefix, std::initializer_list<const char*> names)
    : m_prefix(prefix), m_names(names.begin(), names.end()) {}

Library::Library(const char* prefix, std::vector<std::string> names)
    : m_prefix(prefix), m_names(std::move(names)) {}

bool Library::open() {
  std::call_once(m_once, [this] {
    std::string error = "no file name given";
    for (const std::string& name : m_names) {
      if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        m_handle = handle;
        // Points into m_names, which does not change after construction. The release store pairs
        // with the acquire in loadedName, which can be called without going through open.
        m_loaded.store(name.c_str(), std::memory_order_release);
        return;
      }
      // Each failure replaces the text, so the report carries the error of the last name tried.
      if (const char* text = ::dlerror()) error = text;
    }
    // "a", "a or b", "a, b or c".
    std::string tried;
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      if (i > 0) tried += i + 1 == m_names.size() ? " or " : ", ";
      tried += m_names[i];
    }
    reportFailure(m_prefix.c_str(), "cannot load " + tried, error);
  });
  return m_handle != nullptr;
}

bool Library::bindAll(std::initializer_list<Symbol> symbols, std::string& missing) {
  const bool opened = open();
  if (opened) {
    for (const Symbol& s : symbols) {
      void* address = ::dlsym(m_handle, s.name);
      s.assign(s.slot, address);
      if (!address) missing.append(missing.empty() ? "" : ", ").append(s.name);
    }
  }
  if (opened && missing.empty()) return true;
  // Also reached when the library did not open, so no slot keeps an older address.
  for (const Symbol& s : symbols) s.assign(s.slot, nullptr);
  return false;
}

bool Library::bind(std::initializer_list<Symbol> symbols) {
  std::string missing;
  if (bindAll(symbols, missing)) return true;
  // An empty list here means the library did not load, which open has already reported.
  if (!missing.empty()) {
    const std::string line = m_prefix + ": " + loadedName() + " lacks " + missing + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return false;
}

bool Library::bindIfPresent(std::initializer_list<Symbol> symbols) {
  std::string missing;
  return bindAll(symbols, missing);
}
void* Library::find(const char* name) { return open() ? ::dlsym(m_handle, name) : nullptr; }

const char* Library::loadedName() const { return m_loaded.load(std::memory_order_acquire); }

}  // namespace platform::os
