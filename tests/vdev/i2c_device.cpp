#include "tests/vdev/i2c_device.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/vdev/common.h"

namespace vdev {

namespace {

constexpr unsigned kSegmentAddress = 0x30;
constexpr unsigned kDdcAddress = 0x37;
constexpr unsigned kEdidAddress = 0x50;

// What i2c-dev accepts in one read(), write() or I2C_RDWR message, and the messages of one
// I2C_RDWR.
constexpr std::size_t kMaxTransfer = 8192;
constexpr std::uint32_t kMaxMessages = 42;

// The functionality i915's gmbus adapters report: plain I2C, and SMBus emulated on top of
// it, block reads and block process calls too.
constexpr unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL |
                                         I2C_FUNC_SMBUS_READ_BLOCK_DATA |
                                         I2C_FUNC_SMBUS_BLOCK_PROC_CALL;

// DDC/CI framing. The host writes to 0x37 (0x6E on the wire) from source 0x51; the monitor
// answers from source 0x6E to the host's 0x50, and each side's checksum starts from the
// address the packet is sent to.
constexpr std::uint8_t kHostSource = 0x51;
constexpr std::uint8_t kRequestChecksumSeed = 0x6E;
constexpr std::uint8_t kMonitorSource = 0x6E;
constexpr std::uint8_t kReplyChecksumSeed = 0x50;
constexpr std::uint8_t kLengthFlag = 0x80;

constexpr std::uint8_t kGetVcp = 0x01;
constexpr std::uint8_t kGetVcpReply = 0x02;
constexpr std::uint8_t kSetVcp = 0x03;
constexpr std::uint8_t kSaveSettings = 0x0C;
constexpr std::uint8_t kCapabilitiesReply = 0xE3;
constexpr std::uint8_t kCapabilities = 0xF3;

constexpr std::uint8_t kVcpVersion = 0xDF;
constexpr std::uint8_t kBrightness = 0x10;

// The longest piece of the capabilities string one reply carries.
constexpr std::size_t kCapabilitiesFragment = 32;

// What the monitor sends when it has nothing to say (yet): a packet of no data.
constexpr std::uint8_t kNullMessage[] = {kMonitorSource, kLengthFlag,
                                         kMonitorSource ^ kLengthFlag ^ kReplyChecksumSeed};

// A byte nobody drives reads as all ones (the bus's pull-ups).
constexpr std::uint8_t kIdle = 0xFF;

std::uint8_t xorOf(std::uint8_t seed, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) seed ^= bytes[i];
  return seed;
}

const Vcp* findVcp(const Bus& bus, std::uint8_t code) {
  for (std::uint32_t i = 0; i < bus.vcpCount && i < kMaxVcp; ++i)
    if (bus.vcp[i].code == code) return &bus.vcp[i];
  return nullptr;
}

Vcp* findVcp(Bus& bus, std::uint8_t code) {
  return const_cast<Vcp*>(findVcp(static_cast<const Bus&>(bus), code));
}

// The monitor name of the EDID (its 0xFC descriptor), or "".
std::string edidName(const Bus& bus) {
  for (int at = 54; at < 126; at += 18) {
    const std::uint8_t* d = bus.edid + at;
    if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
    std::string name;
    for (int i = 5; i < 18 && d[i] != 0x0A; ++i) name += static_cast<char>(d[i]);
    return name;
  }
  return "";
}

// The capabilities string of a plain MCCS 2.2 monitor with the features it has.
std::string capabilitiesString(const Bus& bus) {
  std::string model;
  for (const char c : edidName(bus))
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) model += c;
  std::string text = "(prot(monitor)type(lcd)model(" + model + ")cmds(01 02 03 0C E3 F3)vcp(";
  char code[4];
  for (std::uint32_t i = 0; i < bus.vcpCount && i < kMaxVcp; ++i) {
    std::snprintf(code, sizeof code, "%02X ", bus.vcp[i].code);
    text += code;
  }
  text += "DF)mccs_ver(2.2))";
  return text;
}

// Finishes the prepared reply of `length` bytes with its checksum.
void sealReply(Bus& bus, std::uint32_t length) {
  ++bus.replies;
  std::uint8_t checksum = xorOf(kReplyChecksumSeed, bus.reply, length);
  if (bus.fault == Fault::badChecksum ||
      (bus.fault == Fault::intermittent && bus.replies % bus.faultEvery == 0))
    checksum ^= 0xFF;
  bus.reply[length] = checksum;
  bus.replyLength = length + 1;
}

void prepareGetVcpReply(Bus& bus, std::uint8_t code) {
  const Vcp* vcp = findVcp(bus, code);
  // Every MCCS 2.x monitor knows its MCCS version (2.2) whether or not the
  // device list names the feature.
  const Vcp version{kVcpVersion, 0x0202, 0};
  if (!vcp && code == kVcpVersion) vcp = &version;
  const bool supported = vcp && !(bus.fault == Fault::unsupported && code == kBrightness);
  const std::uint16_t maximum = supported ? vcp->maximum : 0;
  const std::uint16_t current = supported ? vcp->current : 0;
  const std::uint8_t reply[] = {kMonitorSource,
                                kLengthFlag | 8,
                                kGetVcpReply,
                                static_cast<std::uint8_t>(supported ? 0x00 : 0x01),
                                code,
                                0x00,  // type: set parameter
                                static_cast<std::uint8_t>(maximum >> 8),
                                static_cast<std::uint8_t>(maximum & 0xFF),
                                static_cast<std::uint8_t>(current >> 8),
                                static_cast<std::uint8_t>(current & 0xFF)};
  std::memcpy(bus.reply, reply, sizeof reply);
  sealReply(bus, sizeof reply);
}

void prepareCapabilitiesReply(Bus& bus, std::uint16_t offset) {
  const std::string text = capabilitiesString(bus);
  const std::size_t from = std::min<std::size_t>(offset, text.size());
  // An offset at or past the end gets a fragment of no text: the end of the string.
  const std::size_t size = std::min(kCapabilitiesFragment, text.size() - from);
  bus.reply[0] = kMonitorSource;
  bus.reply[1] = static_cast<std::uint8_t>(kLengthFlag | (3 + size));
  bus.reply[2] = kCapabilitiesReply;
  bus.reply[3] = static_cast<std::uint8_t>(offset >> 8);
  bus.reply[4] = static_cast<std::uint8_t>(offset & 0xFF);
  std::memcpy(bus.reply + 5, text.data() + from, size);
  sealReply(bus, static_cast<std::uint32_t>(5 + size));
}

void journalVcp(const Bus& bus, const char* what, std::uint8_t code, const std::string& value) {
  char line[64];
  std::snprintf(line, sizeof line, "i2c-%d %s 0x%02x", static_cast<int>(bus.number), what, code);
  journal(std::string(line) + value);
}

// Whether the monitor is still taking in the last Set VCP it took.
bool recovering(const Bus& bus, std::int64_t now) {
  return bus.setRecoveryMs > 0 && bus.setNs > 0 &&
         now < bus.setNs + static_cast<std::int64_t>(bus.setRecoveryMs) * 1000000;
}

// The levels set at the monitor itself whose time has come, in order; each is journalled
// as "i2c-N changed 0x10 LEVEL".
void takeLevelChanges(Bus& bus, std::int64_t now) {
  while (bus.changesTaken < bus.changeCount && bus.changesTaken < kMaxSteps) {
    const Bus::LevelChange& change = bus.changes[bus.changesTaken];
    if (now < bus.upNs + static_cast<std::int64_t>(change.atMs) * 1000000) return;
    ++bus.changesTaken;
    Vcp* vcp = findVcp(bus, kBrightness);
    if (!vcp) continue;
    vcp->current = std::min(change.level, vcp->maximum);
    journalVcp(bus, "changed", kBrightness, " " + std::to_string(vcp->current));
  }
}

// A message written to 0x37. A monitor drops what is not a well-formed DDC/CI request and
// what it has no answer for; a read then gets the Null message. Every Get VCP it answers is
// journaled, that of a code it lacks too; a Set VCP only when it takes the value.
//
// The reply delay counts from the first time a request is written: the host that reads too
// early gets the Null message and writes the same request again, and the monitor goes on
// preparing the reply it started (it neither journals the request again nor starts over),
// until that reply has been read.
long ddcWrite(Bus& bus, const std::uint8_t* data, std::size_t size) {
  // A write of no bytes (an SMBus quick command) only addresses the monitor.
  if (size == 0) return 0;
  // The count is of requests, not of I2C transactions: failing every other transaction
  // would fail the read of every retried write-then-read in the same place, so retries
  // could never succeed. A failed request is one the monitor never saw.
  ++bus.exchanges;
  if (bus.fault == Fault::flaky && bus.exchanges % 2 == 0) return -EIO;
  if (bus.fault == Fault::noReply) return 0;
  if (bus.replyLength > 0 && size == bus.requestLength && std::memcmp(data, bus.request, size) == 0)
    return 0;
  const std::int64_t now = nowNs();
  bus.replyLength = 0;
  bus.requestLength = 0;
  bus.requestNs = now;
  bus.silent = 0;
  // Still starting up, the monitor takes nothing in and has nothing to say yet.
  if (bus.fault == Fault::slowStart && bus.exchanges <= bus.faultEvery) return 0;
  // Busy with the last Set, it does not answer at all.
  if (recovering(bus, now)) {
    bus.silent = 1;
    return 0;
  }
  if (size < 3 || data[0] != kHostSource || !(data[1] & kLengthFlag)) return 0;
  const std::size_t length = data[1] & ~kLengthFlag;
  if (size != length + 3 || xorOf(kRequestChecksumSeed, data, length + 2) != data[length + 2])
    return 0;
  takeLevelChanges(bus, now);
  const std::uint8_t* payload = data + 2;
  if (length == 2 && payload[0] == kGetVcp) {
    journalVcp(bus, "getvcp", payload[1], "");
    prepareGetVcpReply(bus, payload[1]);
  } else if (length == 4 && payload[0] == kSetVcp) {
    Vcp* vcp = findVcp(bus, payload[1]);
    if (!vcp || (bus.fault == Fault::unsupported && payload[1] == kBrightness)) return 0;
    const std::uint16_t value = static_cast<std::uint16_t>(payload[2] << 8 | payload[3]);
    journalVcp(bus, "setvcp", payload[1], " " + std::to_string(value));
    // A monitor takes a value past the maximum as the maximum.
    vcp->current = std::min(value, vcp->maximum);
    bus.setNs = now;
  } else if (length == 3 && payload[0] == kCapabilities) {
    prepareCapabilitiesReply(bus, static_cast<std::uint16_t>(payload[1] << 8 | payload[2]));
  } else if (length == 1 && payload[0] == kSaveSettings) {
    // Nothing to answer: the values are kept anyway.
  }
  // Other commands (timing report, table read and write, identification) this monitor
  // lacks.
  if (bus.replyLength > 0) {
    std::memcpy(bus.request, data, size);  // a request is at most a few bytes
    bus.requestLength = static_cast<std::uint32_t>(size);
  }
  return 0;
}

long ddcRead(Bus& bus, std::uint8_t* data, std::size_t size) {
  std::memset(data, kIdle, size);
  // A read of no bytes (an SMBus quick command) only addresses the monitor.
  if (size == 0 || bus.fault == Fault::noReply) return 0;
  const std::int64_t now = nowNs();
  if (bus.silent || recovering(bus, now)) return 0;
  const std::int64_t readyNs =
      bus.requestNs + static_cast<std::int64_t>(bus.replyDelayMs) * 1000000;
  const std::uint8_t* message = kNullMessage;
  std::size_t length = sizeof kNullMessage;
  // A reply is read once; a monitor still preparing it sends the Null message.
  if (bus.replyLength > 0 && now >= readyNs) {
    message = bus.reply;
    length = bus.replyLength;
    bus.replyLength = 0;
    bus.requestLength = 0;
  }
  std::memcpy(data, message, std::min(size, length));
  return 0;
}

// The EDID EEPROM: the segment pointer picks 256 bytes (blocks 2s and 2s + 1), and the
// offset a byte among them. A segment holding one block is a 128-byte memory (as a 24C01,
// its address wraps at 128: a 256-byte read of a one-block EDID returns the block twice,
// which libddcutil recognises); a full one wraps at 256. It is write-protected: a write
// only sets the offset. A segment past the EDID's end is not there, so the bus reads idle.
std::size_t segmentSize(const Bus& bus) {
  const std::size_t from = std::size_t{bus.segment} * 256;
  return from < bus.edidLength ? std::min<std::size_t>(256, bus.edidLength - from) : 0;
}

long edidRead(Bus& bus, std::uint8_t* data, std::size_t size) {
  const std::size_t segment = segmentSize(bus);
  for (std::size_t i = 0; i < size; ++i) {
    if (segment == 0) {
      data[i] = kIdle;
      continue;
    }
    const std::size_t at = bus.edidOffset % segment;
    data[i] = bus.edid[std::size_t{bus.segment} * 256 + at];
    bus.edidOffset = static_cast<std::uint8_t>((at + 1) % segment);
  }
  return 0;
}

long edidWrite(Bus& bus, const std::uint8_t* data, std::size_t size) {
  if (size > 0) {
    const std::size_t segment = std::max<std::size_t>(segmentSize(bus), 128);
    bus.edidOffset = static_cast<std::uint8_t>(data[0] % segment);
  }
  return 0;
}

// One message of a transaction: 0 or -errno (-ENXIO: no acknowledge, as i915 reports it).
long message(Bus& bus, unsigned address, bool read, std::uint8_t* data, std::size_t size) {
  switch (address) {
    case kEdidAddress:
      if (!bus.hasEdid) return -ENXIO;
      return read ? edidRead(bus, data, size) : edidWrite(bus, data, size);
    case kSegmentAddress:
      // Write-only: a read is acknowledged (probing tools see the address) and reads idle.
      if (!bus.hasEdid) return -ENXIO;
      if (read)
        std::memset(data, kIdle, size);
      else if (size > 0)
        bus.segment = data[0];
      return 0;
    case kDdcAddress:
      if (!bus.hasDdc || bus.fault == Fault::nak) return -ENXIO;
      return read ? ddcRead(bus, data, size) : ddcWrite(bus, data, size);
    default:
      return -ENXIO;
  }
}

// A STOP ends the transaction; the segment pointer is reset by it.
void endTransaction(Bus& bus) { bus.segment = 0; }

// An SMBus transfer as the I2C core emulates it on an adapter that speaks plain I2C (as
// i915's gmbus and DP AUX adapters do): one or two messages in one transaction. The
// checks and error numbers are those of i2c-dev and the emulation.
long smbusTransfer(State& state, int index, unsigned address, const i2c_smbus_ioctl_data& request) {
  const std::uint32_t kind = request.size;
  const bool read = request.read_write == I2C_SMBUS_READ;
  switch (kind) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_BLOCK_PROC_CALL:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      break;
    default:
      return -EINVAL;
  }
  if (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE) return -EINVAL;
  i2c_smbus_data* data = request.data;
  const bool usesData = !(kind == I2C_SMBUS_QUICK || (kind == I2C_SMBUS_BYTE && !read));
  if (usesData && !data) return -EINVAL;

  // The first message (written, or the read of a one-message transfer), the second (read).
  std::uint8_t first[I2C_SMBUS_BLOCK_MAX + 3] = {request.command};
  std::uint8_t second[I2C_SMBUS_BLOCK_MAX + 2] = {};
  std::size_t firstSize = 1, secondSize = 0;
  bool twoMessages = true, firstRead = false, countedRead = false;
  switch (kind) {
    case I2C_SMBUS_QUICK:
      twoMessages = false;
      firstRead = read;
      firstSize = 0;
      break;
    case I2C_SMBUS_BYTE:
      twoMessages = false;
      firstRead = read;
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (read) {
        secondSize = 1;
      } else {
        twoMessages = false;
        first[1] = data->byte;
        firstSize = 2;
      }
      break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
      if (read && kind == I2C_SMBUS_WORD_DATA) {
        secondSize = 2;
        break;
      }
      first[1] = static_cast<std::uint8_t>(data->word & 0xFF);
      first[2] = static_cast<std::uint8_t>(data->word >> 8);
      firstSize = 3;
      twoMessages = kind == I2C_SMBUS_PROC_CALL;
      secondSize = 2;
      break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
      if (read && kind == I2C_SMBUS_BLOCK_DATA) {
        countedRead = true;
        break;
      }
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      std::memcpy(first + 1, data->block, data->block[0] + 1u);
      firstSize = data->block[0] + 2u;
      twoMessages = kind == I2C_SMBUS_BLOCK_PROC_CALL;
      countedRead = twoMessages;
      break;
    default: {  // I2C block data, the old numbering too: at most 32 bytes after the command
      const std::size_t count = kind == I2C_SMBUS_I2C_BLOCK_BROKEN && read
                                    ? std::size_t{I2C_SMBUS_BLOCK_MAX}
                                    : std::size_t{data->block[0]};
      if (count > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      if (read) {
        secondSize = count;
      } else {
        twoMessages = false;
        std::memcpy(first + 1, data->block + 1, count);
        firstSize = count + 1;
      }
      if (read) data->block[0] = static_cast<std::uint8_t>(count);
      break;
    }
  }

  Locked locked(state);
  Bus& bus = state.buses[index];
  long status = message(bus, address, firstRead, first, firstSize);
  if (status == 0 && twoMessages) {
    if (countedRead) {
      // The first byte read is the count of those that follow (1 to 32).
      status = message(bus, address, true, second, 1);
      if (status == 0 && (second[0] == 0 || second[0] > I2C_SMBUS_BLOCK_MAX)) status = -EPROTO;
      if (status == 0) status = message(bus, address, true, second + 1, second[0]);
      secondSize = status == 0 ? second[0] + 1u : 0;
    } else {
      status = message(bus, address, true, second, secondSize);
    }
  }
  endTransaction(bus);
  if (status < 0 || (!read && kind != I2C_SMBUS_PROC_CALL && kind != I2C_SMBUS_BLOCK_PROC_CALL))
    return status;
  switch (kind) {
    case I2C_SMBUS_BYTE:
      data->byte = first[0];
      break;
    case I2C_SMBUS_BYTE_DATA:
      data->byte = second[0];
      break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
      data->word = static_cast<std::uint16_t>(second[0] | second[1] << 8);
      break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
      std::memcpy(data->block, second, secondSize);
      break;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      std::memcpy(data->block + 1, second, secondSize);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

I2cFile::I2cFile(State& state, int bus) : m_state(state), m_bus(bus) {}

long I2cFile::ioctl(unsigned long request, void* argument) {
  switch (request) {
    case I2C_FUNCS:
      if (!argument) return -EFAULT;
      *static_cast<unsigned long*>(argument) = kFunctionality;
      return 0;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
      const auto address = reinterpret_cast<std::uintptr_t>(argument);
      if (address > 0x7F) return -EINVAL;
      m_address = static_cast<unsigned>(address);
      return 0;
    }
    case I2C_TIMEOUT:
    case I2C_RETRIES:
      return 0;
    case I2C_SMBUS: {
      if (!argument) return -EFAULT;
      return smbusTransfer(m_state, m_bus, m_address,
                           *static_cast<const i2c_smbus_ioctl_data*>(argument));
    }
    case I2C_RDWR: {
      auto* data = static_cast<i2c_rdwr_ioctl_data*>(argument);
      if (!data) return -EFAULT;
      if (!data->msgs || data->nmsgs == 0 || data->nmsgs > kMaxMessages) return -EINVAL;
      for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        if (m.len > kMaxTransfer || (m.flags & I2C_M_RECV_LEN)) return -EINVAL;
        if (m.len > 0 && !m.buf) return -EFAULT;
      }
      Locked locked(m_state);
      Bus& bus = m_state.buses[m_bus];
      long result = data->nmsgs;
      for (std::uint32_t i = 0; i < data->nmsgs && result >= 0; ++i) {
        const i2c_msg& m = data->msgs[i];
        // No device here has a 10-bit address.
        const long status =
            (m.flags & I2C_M_TEN) ? -ENXIO : message(bus, m.addr, m.flags & I2C_M_RD, m.buf, m.len);
        if (status < 0) result = status;
      }
      endTransaction(bus);
      return result;
    }
    default:
      return -ENOTTY;
  }
}

long I2cFile::read(void* buffer, std::size_t size) {
  size = std::min(size, kMaxTransfer);
  if (size > 0 && !buffer) return -EFAULT;
  Locked locked(m_state);
  Bus& bus = m_state.buses[m_bus];
  const long status = message(bus, m_address, true, static_cast<std::uint8_t*>(buffer), size);
  endTransaction(bus);
  return status < 0 ? status : static_cast<long>(size);
}

long I2cFile::write(const void* buffer, std::size_t size) {
  size = std::min(size, kMaxTransfer);
  if (size > 0 && !buffer) return -EFAULT;
  Locked locked(m_state);
  Bus& bus = m_state.buses[m_bus];
  // A write only reads its buffer.
  const long status =
      message(bus, m_address, false,
              const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)), size);
  endTransaction(bus);
  return status < 0 ? status : static_cast<long>(size);
}

namespace {

using nlohmann::json;

constexpr const char* kFaultNames[] = {"none",        "nak",   "no-reply",     "bad-checksum",
                                       "unsupported", "flaky", "intermittent", "slow-start"};

bool isManufacturer(const std::string& id) {
  return id.size() == 3 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The text fields an EDID descriptor holds: up to 13 printable ASCII characters.
std::string checkText(const json& edid, const char* field) {
  if (!edid.contains(field)) return "";
  const std::string where = std::string("connectors[].edid.") + field;
  if (!edid[field].is_string()) return where + ": not a string";
  const std::string text = edid[field].get<std::string>();
  if (text.size() > 13) return where + ": \"" + text + "\" is longer than 13 characters";
  for (const char c : text)
    if (c < 0x20 || c > 0x7E) return where + ": \"" + text + "\" is not printable ASCII";
  return "";
}

// An EDID given whole, as hex digits: every block, exactly as the monitor holds it.
std::string rawEdid(const json& edid, Bus& bus) {
  const std::string text = edid.get<std::string>();
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i])))
      return "connectors[].edid: character " + std::to_string(i + 1) + " of the string is not a " +
             "hex digit";
  if (text.size() % 2 != 0) return "connectors[].edid: an odd number of hex digits";
  const std::size_t size = text.size() / 2;
  if (size == 0 || size % 128 != 0 || size > sizeof bus.edid)
    return "connectors[].edid: " + std::to_string(size) +
           " bytes; an EDID is 1 to 8 blocks of 128 bytes";
  for (std::size_t i = 0; i < size; ++i)
    bus.edid[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  bus.edidLength = static_cast<std::uint32_t>(size);
  return "";
}

std::string checkEdid(const json& edid) {
  if (!edid.is_object()) return "connectors[].edid: neither an object nor a string of hex digits";
  if (edid.contains("manufacturer")) {
    const json& m = edid["manufacturer"];
    if (!m.is_string() || !isManufacturer(m.get<std::string>()))
      return "connectors[].edid.manufacturer: " + m.dump() + " is not three capital letters";
  }
  if (edid.contains("product")) {
    const json& p = edid["product"];
    if (!p.is_number_unsigned() || p.get<std::uint64_t>() > 0xFFFF)
      return "connectors[].edid.product: " + p.dump() + " is not a number from 0 to 65535";
  }
  for (const char* field : {"name", "serial"}) {
    const std::string error = checkText(edid, field);
    if (!error.empty()) return error;
  }
  return "";
}

std::string vcpFromJson(const json& vcps, Bus& bus) {
  if (!vcps.is_object()) return "connectors[].ddc.vcp: not an object";
  for (const auto& [key, value] : vcps.items()) {
    const std::string where = "connectors[].ddc.vcp.\"" + key + "\"";
    const bool decimal =
        !key.empty() && key.size() <= 3 &&
        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!decimal || std::stoi(key) > 255)
      return "connectors[].ddc.vcp: \"" + key + "\" is not a VCP code (0 to 255, decimal)";
    if (bus.vcpCount == kMaxVcp) return "connectors[].ddc.vcp: more than 8 codes";
    if (!value.is_object()) return where + ": not an object";
    Vcp& vcp = bus.vcp[bus.vcpCount];
    vcp.code = static_cast<std::uint8_t>(std::stoi(key));
    for (const char* field : {"current", "max"}) {
      if (!value.contains(field)) return where + "." + field + ": missing";
      const json& number = value[field];
      if (!number.is_number_unsigned() || number.get<std::uint64_t>() > 0xFFFF)
        return where + "." + field + ": " + number.dump() + " is not a number from 0 to 65535";
      (std::strcmp(field, "max") == 0 ? vcp.maximum : vcp.current) =
          static_cast<std::uint16_t>(number.get<std::uint64_t>());
    }
    ++bus.vcpCount;
  }
  return "";
}

std::string ddcFromJson(const json& ddc, Bus& bus) {
  if (!ddc.is_object()) return "connectors[].ddc: not an object";
  bus.hasDdc = 1;
  if (ddc.contains("vcp")) {
    const std::string error = vcpFromJson(ddc["vcp"], bus);
    if (!error.empty()) return error;
  }
  bus.replyDelayMs = 40;
  if (ddc.contains("replyDelayMs")) {
    const json& delay = ddc["replyDelayMs"];
    if (!delay.is_number_unsigned() || delay.get<std::uint64_t>() > 10000)
      return "connectors[].ddc.replyDelayMs: " + delay.dump() +
             " is not a number of milliseconds from 0 to 10000";
    bus.replyDelayMs = static_cast<std::uint32_t>(delay.get<std::uint64_t>());
  }
  if (ddc.contains("setRecoveryMs")) {
    const json& recovery = ddc["setRecoveryMs"];
    if (!recovery.is_number_integer() || recovery.get<std::int64_t>() < 0 ||
        recovery.get<std::int64_t>() > 10000)
      return "connectors[].ddc.setRecoveryMs: " + recovery.dump() +
             " is not a number of milliseconds from 0 to 10000";
    bus.setRecoveryMs = static_cast<std::uint32_t>(recovery.get<std::int64_t>());
  }
  if (ddc.contains("faultEvery")) {
    const json& every = ddc["faultEvery"];
    if (!every.is_number_integer() || every.get<std::int64_t>() < 1 ||
        every.get<std::int64_t>() > 1000)
      return "connectors[].ddc.faultEvery: " + every.dump() + " is not a number from 1 to 1000";
    bus.faultEvery = static_cast<std::uint32_t>(every.get<std::int64_t>());
  }
  if (ddc.contains("permission")) {
    const json& permission = ddc["permission"];
    if (permission != "granted" && permission != "denied")
      return "connectors[].ddc.permission: " + permission.dump() + " is not one of granted, denied";
    bus.denied = permission == "denied" ? 1 : 0;
  }
  if (ddc.contains("changes")) {
    const json& changes = ddc["changes"];
    if (!changes.is_array()) return "connectors[].ddc.changes: not an array";
    if (changes.size() > kMaxSteps) return "connectors[].ddc.changes: more than 32";
    double last = 0.0;
    for (const json& change : changes) {
      const std::string where = "connectors[].ddc.changes[" + std::to_string(bus.changeCount) + "]";
      if (!change.is_object()) return where + ": not an object";
      if (!change.contains("at") || !change["at"].is_number() ||
          change["at"].get<double>() < last || change["at"].get<double>() > 86400.0)
        return where + ".at: not a number of seconds from 0 to 86400, in order";
      if (!change.contains("current") || !change["current"].is_number_unsigned() ||
          change["current"].get<std::uint64_t>() > 0xFFFF)
        return where + ".current: not a number from 0 to 65535";
      last = change["at"].get<double>();
      Bus::LevelChange& taken = bus.changes[bus.changeCount++];
      taken.atMs = static_cast<std::uint32_t>(last * 1000.0 + 0.5);
      taken.level = static_cast<std::uint16_t>(change["current"].get<std::uint64_t>());
    }
  }
  bus.fault = Fault::none;
  if (ddc.contains("fault")) {
    const json& fault = ddc["fault"];
    const std::string name = fault.is_string() ? fault.get<std::string>() : "";
    const auto* found = std::find(std::begin(kFaultNames), std::end(kFaultNames), name);
    if (found == std::end(kFaultNames)) {
      std::string names;
      for (const char* n : kFaultNames) names += std::string(names.empty() ? "" : ", ") + n;
      return "connectors[].ddc.fault: " + fault.dump() + " is not one of " + names;
    }
    bus.fault = static_cast<Fault>(found - std::begin(kFaultNames));
  }
  return "";
}

}  // namespace

std::string busFromJson(const json& connector, Bus& bus) {
  const std::int32_t number = bus.number;
  bus = Bus{};
  bus.number = number;
  if (!connector.is_object()) return "connectors[]: not an object";
  // "edid": null, like no "edid", is a monitor whose EEPROM does not answer.
  if (connector.contains("edid") && !connector["edid"].is_null()) {
    const json& edid = connector["edid"];
    if (edid.is_string()) {
      const std::string error = rawEdid(edid, bus);
      if (!error.empty()) return error;
    } else {
      const std::string error = checkEdid(edid);
      if (!error.empty()) return error;
      std::uint8_t block[128];
      edidFromJson(edid, block);
      std::memcpy(bus.edid, block, sizeof block);
      bus.edidLength = sizeof block;
    }
    bus.hasEdid = 1;
  }
  if (connector.contains("ddc")) return ddcFromJson(connector["ddc"], bus);
  return "";
}

void edidFromJson(const json& edid, std::uint8_t (&out)[128]) {
  std::memset(out, 0, sizeof out);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(out, header, sizeof header);
  std::string id = edid.is_object() ? edid.value("manufacturer", "VDV") : "VDV";
  if (!isManufacturer(id)) id = "VDV";
  // Three letters of five bits each, 'A' being 1, big endian.
  const unsigned packed =
      static_cast<unsigned>((id[0] - '@') << 10 | (id[1] - '@') << 5 | (id[2] - '@'));
  out[8] = static_cast<std::uint8_t>(packed >> 8);
  out[9] = static_cast<std::uint8_t>(packed & 0xFF);
  const unsigned product = edid.is_object() ? edid.value("product", 1u) & 0xFFFF : 1;
  out[10] = static_cast<std::uint8_t>(product & 0xFF);
  out[11] = static_cast<std::uint8_t>(product >> 8);
  // Bytes 12 to 15, the serial number, stay 0: the serial is in its string descriptor.
  out[16] = 1;            // week 1
  out[17] = 2021 - 1990;  // of 2021
  out[18] = 1;            // EDID 1.4
  out[19] = 4;
  out[20] = 0xA0;  // digital input, 8 bits per colour, interface not defined
  out[21] = 60;    // 60 cm × 34 cm
  out[22] = 34;
  out[23] = 120;   // gamma 2.2
  out[24] = 0x06;  // RGB 4:4:4, sRGB is the default colour space, preferred timing is native
  // sRGB primaries and D65 white: the two bytes of low bits, then the high bits.
  const std::uint8_t chromaticity[] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
  std::memcpy(out + 25, chromaticity, sizeof chromaticity);
  out[35] = 0x21;  // 640×480@60, 800×600@60
  out[36] = 0x08;  // 1024×768@60
  // Standard timings: 1920×1080@60 (16:9), the other seven unused.
  out[38] = 0xD1;
  out[39] = 0xC0;
  for (int i = 40; i < 54; ++i) out[i] = 0x01;
  // The preferred timing, 1920×1080@60 (CTA-861 VIC 16): 148.5 MHz, blanking 280 × 45,
  // sync 88/44 and 4/5, 600 mm × 340 mm, digital separate sync, both positive.
  const std::uint8_t timing[] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                 0x2C, 0x45, 0x00, 0x58, 0x54, 0x21, 0x00, 0x00, 0x1E};
  std::memcpy(out + 54, timing, sizeof timing);
  int next = 72;
  const auto text = [&](std::uint8_t tag, const std::string& value) {
    std::uint8_t* d = out + next;
    d[3] = tag;
    const std::size_t size = std::min<std::size_t>(value.size(), 13);
    std::memcpy(d + 5, value.data(), size);
    if (size < 13) {
      d[5 + size] = 0x0A;
      std::memset(d + 6 + size, 0x20, 13 - size - 1);
    }
    next += 18;
  };
  const std::string name = edid.is_object() ? edid.value("name", "") : "";
  if (!name.empty()) text(0xFC, name);
  if (edid.is_object() && edid.contains("serial") && edid["serial"].is_string())
    text(0xFF, edid["serial"].get<std::string>());
  for (; next < 126; next += 18) out[next + 3] = 0x10;  // dummy descriptors
  out[126] = 0;                                         // no extension blocks
  std::uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum = static_cast<std::uint8_t>(sum + out[i]);
  out[127] = static_cast<std::uint8_t>(0x100 - sum);
}

}  // namespace vdev
