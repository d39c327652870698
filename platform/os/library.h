#pragma once

// A shared library opened on first use with dlopen, and its functions bound by name (POSIX).

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace platform::os {

// One function to bind: its name and the pointer that receives its address.
struct Symbol {
  const char* name;
  void* slot;
  void (*assign)(void* slot, void* address);
};

// Binds the function pointer `fn` to the library's function `name`.
template <class F>
Symbol symbol(F*& fn, const char* name) {
  return {name, &fn, [](void* slot, void* address) {
            *static_cast<F**>(slot) = reinterpret_cast<F*>(address);
          }};
}

class Library {
 public:
  // `prefix` names the backend in error lines ("v4l2", "ddcutil", "window"); `names` are
  // the file names tried in order (e.g. {"libddcutil.so.5", "libddcutil.so.4"}).
  Library(const char* prefix, std::initializer_list<const char*> names);
  Library(const char* prefix, std::vector<std::string> names);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the first name that loads, once: later calls, from any thread, return the first
  // result. On failure writes one stderr line
  // "<prefix>: cannot load <name1> or <name2>: <dlerror text>".
  bool open();
  // Binds every symbol, or none: on a miss every slot is set to null, one stderr line
  // "<prefix>: <loaded file name> lacks <sym1>, <sym2>" is written and the result is false.
  // Opens the library first if needed.
  bool bind(std::initializer_list<Symbol> symbols);
  // The same without the stderr line: for functions that only some versions of a
  // library have.
  bool bindIfPresent(std::initializer_list<Symbol> symbols);
  // The address of the library's function `name`, or nullptr when the library cannot be
  // opened or lacks it. A missing function is not reported: this is for functions that
  // only some versions of the library have. Opens the library first if needed.
  void* find(const char* name);
  // The file name that loaded, or nullptr.
  const char* loadedName() const;

  // The library stays loaded to the end of the process (no dlclose): function pointers into
  // it may outlive this object.

 private:
  // Binds every symbol, or none; `missing` gets the names of those not found.
  bool bindAll(std::initializer_list<Symbol> symbols, std::string& missing);

  std::string m_prefix;
  std::vector<std::string> m_names;
  std::once_flag m_once;
  void* m_handle = nullptr;  // written once, under m_once
  std::atomic<const char*> m_loaded{nullptr};
};

}  // namespace platform::os
