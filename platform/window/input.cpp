#include "platform/window/input.h"

#include <cmath>
#include <limits>

namespace platform::window {

int printableKeyCode(const char* utf8) {
  if (!utf8) return -1;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  int code;
  if (s[0] >= 0x20 && s[0] < 0x80 && s[1] == 0) {
    code = s[0];
  } else if ((s[0] & 0xE0) == 0xC0 && (s[1] & 0xC0) == 0x80 && s[2] == 0) {
    code = ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    if (code < 0x80) return -1;  // an overlong form
  } else {
    return -1;
  }
  // Upper case within Latin-1: a-z, and à..þ apart from the division sign. ß, µ and ÿ have
  // no upper-case form in Latin-1 and stay as they are.
  if ((code >= 'a' && code <= 'z') || (code >= 0xE0 && code <= 0xFE && code != 0xF7)) code -= 32;
  if ((code >= 32 && code <= 126) || (code >= 160 && code <= 255)) return code;
  return -1;
}

bool KeyStates::press(int key) {
  if (!valid(key) || m_state[key] == down) return false;
  m_state[key] = down;
  return true;
}

bool KeyStates::release(int key) {
  if (!valid(key) || m_state[key] != down) return false;
  m_state[key] = m_sticky ? stuck : up;
  return true;
}

int KeyStates::query(int key) {
  if (!valid(key)) return kRelease;
  if (m_state[key] == stuck) {
    m_state[key] = up;
    return kPress;
  }
  return m_state[key] == down ? kPress : kRelease;
}

void KeyStates::setSticky(bool on) {
  m_sticky = on;
  if (on) return;
  for (State& state : m_state)
    if (state == stuck) state = up;
}

void KeyStates::reset() {
  m_state.fill(up);
  m_sticky = false;
}

int WheelCounter::add(double notches) {
  if (!std::isfinite(notches)) return m_position;
  // Offsets beyond any real wheel event are cut down so the sums cannot overflow.
  double scaled = notches * kUnitsPerNotch;
  scaled = scaled > 1e9 ? 1e9 : scaled < -1e9 ? -1e9 : scaled;
  // Rounded half away from zero, by hand: this keeps the program free of libm.
  m_residual += static_cast<std::int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  const std::int64_t whole = m_residual / kUnitsPerNotch;  // truncates toward zero
  m_residual -= whole * kUnitsPerNotch;
  const std::int64_t position = m_position + whole;
  constexpr std::int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  m_position = static_cast<int>(position < lo ? lo : position > hi ? hi : position);
  return m_position;
}

}  // namespace platform::window
