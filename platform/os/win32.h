#pragma once

// Windows helpers: a COM reference owner and the system's text for an error code.

#include <unknwn.h>
#include <windows.h>

#include <string>
#include <utility>

namespace platform::os {

// One reference to a COM object, released with it. A copy takes a reference of its own.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : m_p(other.m_p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void reset() {
    if (m_p) std::exchange(m_p, nullptr)->Release();
  }
  // For the out-parameter of a call that hands over a new reference; releases the one held.
  T** put() {
    reset();
    return &m_p;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }

  // The object's interface `iid` (QueryInterface), empty when it has none.
  template <class U>
  ComPtr<U> query(REFIID iid) const {
    ComPtr<U> other;
    if (m_p) m_p->QueryInterface(iid, other.putVoid());
    return other;
  }

 private:
  T* m_p = nullptr;
};

// The system's text for a GetLastError code or an HRESULT, in UTF-8, without the trailing
// line break and full stop; "error 0x%08lX" when the system has none.
std::string win32Message(unsigned long code);

}  // namespace platform::os
