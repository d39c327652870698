// The monitor behind /dev/i2c-N, at the byte level: EDID at 0x50 (segment pointer at
// 0x30), DDC/CI at 0x37. One I2cFile per open file of the node; the monitor's own state
// is the Bus in the shared state. SMBus transfers (I2C_SMBUS) are answered as the I2C core
// emulates them on i915's adapters.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/vdev/state.h"

namespace vdev {

class I2cFile {
 public:
  I2cFile(State& state, int bus);  // `bus`: index into state.buses

  // Each answers as the system call does: the result, or -errno. They take the state's
  // lock themselves, and never sleep holding it.
  long ioctl(unsigned long request, void* argument);
  long read(void* buffer, std::size_t size);
  long write(const void* buffer, std::size_t size);

 private:
  State& m_state;
  int m_bus;
  unsigned m_address = 0;  // set with I2C_SLAVE / I2C_SLAVE_FORCE; stays with the file
};

// Fills `bus` (everything but its number) from a connector of DEVICES.json: its "edid"
// (an object of a few fields, or a string of hex digits holding every block as the monitor
// has it) and its "ddc" object (vcp, replyDelayMs, setRecoveryMs, fault, faultEvery,
// permission, changes), if any. Returns "" or what is wrong, naming the field.
std::string busFromJson(const nlohmann::json& connector, Bus& bus);

// The 128-byte EDID base block of an "edid" object (manufacturer, product, name, serial),
// checksum correct.
void edidFromJson(const nlohmann::json& edid, std::uint8_t (&out)[128]);

}  // namespace vdev
