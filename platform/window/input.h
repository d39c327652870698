// The input bookkeeping of the windowing layer, free of any windowing library: key codes
// from characters, key states with sticky keys, and the wheel position in whole notches.
#pragma once

#include <array>
#include <cstdint>

#include "platform/window/window.h"

namespace platform::window {

// The key code of a key from the character it produces without modifiers, given as UTF-8
// text of exactly one character: that character in upper case when the result lies in
// 32..126 or 160..255; -1 otherwise (no text, more than one character, or one outside).
int printableKeyCode(const char* utf8);

// Which keys are down, in key codes 0..kKeyLast. A press of a key that is down already
// (auto-repeat) and a release of a key that is not down are not reported.
class KeyStates {
 public:
  // Each returns true when the change is to be reported to the key callback.
  bool press(int key);
  bool release(int key);
  // kPress while the key is down, or once after a press released again while sticky keys
  // were on; kRelease otherwise.
  int query(int key);
  // Turning sticky keys off forgets the presses that were released again.
  void setSticky(bool on);
  void reset();

 private:
  enum State : std::uint8_t { up, down, stuck };
  static bool valid(int key) { return key >= 0 && key <= kKeyLast; }
  std::array<State, kKeyLast + 1> m_state{};
  bool m_sticky = false;
};

// The wheel position: a running total of whole notches from offsets that may carry
// fractions of a notch (smooth wheels and touchpads). Fractions are kept and count once
// they make up a whole notch in one direction.
class WheelCounter {
 public:
  // Adds an offset in notches (positive away from the user) and returns the position.
  int add(double notches);
  int position() const { return m_position; }
  void reset() { m_position = 0, m_residual = 0; }

 private:
  static constexpr int kUnitsPerNotch = 120;  // offsets are counted in 1/120 notch
  int m_position = 0;
  std::int64_t m_residual = 0;  // units, always within one notch of zero
};

}  // namespace platform::window
