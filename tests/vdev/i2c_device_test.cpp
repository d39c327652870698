/*
 * Exercises the simulated monitor in-process: bytes go in through I2cFile as a program would send
 * them to the device node, and the replies, the Bus fields and the journal are checked. The
 * fixture builds a fresh State from a JSON connector through busFromJson, and an I2cFile refers to
 * that State, so files are opened after the load they belong to. Time is simulated by moving the
 * Bus timestamps back rather than by sleeping. The journal is one file for the whole program, so
 * each load records how many lines were already there. Later tests check the sysfs tree, the EDID
 * encoder and the parser's messages without the fixture.
 */
#include "tests/vdev/i2c_device.h"

#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/vdev/common.h"
#include "tests/vdev/devices.h"

namespace vdev {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The journal of this test program, set once and removed at exit; each test reads the
// lines it added.
const std::string& journalPath() {
  // Never destroyed, so that the exit handler still has it.
  static const std::string* path = [] {
    // The process id keeps two runs of the program apart; the unlink that follows clears what an
    // earlier process with the same id may have left.
    auto* p = new std::string("/tmp/i2c_device_test." + std::to_string(::getpid()) + ".journal");
    ::unlink(p->c_str());
    // The string is never freed, so the pointer handed over here stays valid for the whole run.
    setJournal(p->c_str());
    // atexit takes a plain function pointer, so the lambda cannot capture the path and asks
    // journalPath() for it again.
    std::atexit([] { ::unlink(journalPath().c_str()); });
    return p;
  }();
  // Initialisation of the static runs once, so later calls neither delete the journal nor register
  // another exit handler.
  return *path;
}

// Reads the whole file again on every call, so lines written since the last call are seen. A
// journal that does not exist yet gives an empty list. The first call also sets the journal,
// through journalPath().
std::vector<std::string> journalLines() {
  std::ifstream in(journalPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// VCP codes are decimal keys: "16" is 0x10, brightness, and "18" is 0x12, contrast. Contrast's
// maximum of 500 (0x01F4) does not fit one byte, so its replies show the high byte too. The zero
// delay makes a reply readable straight after its request.
const nlohmann::json kMonitor = nlohmann::json::parse(R"({
  "card": 0, "name": "DP-1", "status": "connected",
  "edid": { "manufacturer": "DEL", "product": 41234, "name": "DELL U2720Q", "serial": "7XK2" },
  "ddc": { "vcp": { "16": { "current": 30, "max": 100 }, "18": { "current": 7, "max": 500 } },
           "replyDelayMs": 0 } })");

// One monitor on /dev/i2c-5, described as DEVICES.json describes it.
class I2cDeviceTest : public ::testing::Test {
 protected:
  // A fatal failure while loading here keeps the test body from running.
  void SetUp() override { load(kMonitor); }

  // Replaces the State, so an I2cFile opened before this call refers to a destroyed object and
  // must not be used again. The lock is initialised before any file can take it, and the number is
  // set by hand because busFromJson leaves it alone. The ASSERT returns from this function only: a
  // test that calls load() itself carries on after a failure, with the old journal start.
  void load(const nlohmann::json& connector) {
    m_state = std::make_unique<State>();
    initLock(*m_state);
    m_state->busCount = 1;
    bus().number = 5;
    ASSERT_EQ(busFromJson(connector, bus()), "");
    m_journalStart = journalLines().size();
  }

  // Tests read and change the Bus through this without taking the state's lock; nothing else runs
  // beside them.
  Bus& bus() { return m_state->buses[0]; }

  // Returns a copy that refers to the same State and keeps the address. Setting the address
  // succeeds even where no device answers; the later read or write is what fails with -ENXIO.
  I2cFile open(unsigned address) {
    I2cFile file(*m_state, 0);
    EXPECT_EQ(file.ioctl(I2C_SLAVE, reinterpret_cast<void*>(std::uintptr_t{address})), 0);
    return file;
  }

  // What this test has journaled so far.
  std::vector<std::string> journaled() {
    // Skips the lines that earlier tests, or earlier loads in the same test, left in the shared
    // journal. The file only grows during a run, so the start index stays within the list.
    const std::vector<std::string> all = journalLines();
    return {all.begin() + static_cast<std::ptrdiff_t>(m_journalStart), all.end()};
  }

  // I2cFile keeps a reference to this object, so it must outlive the files opened on it.
  std::unique_ptr<State> m_state;
  std::size_t m_journalStart = 0;
};

// libddcutil reads one byte more than the reply it expects (11 for Get VCP).
constexpr std::size_t kReadSize = 12;

// The DDC/CI Null message: a length byte of 0x80 means no payload. The checksum is the XOR of 0x50
// and the bytes before it: 0x50 ^ 0x6E ^ 0x80 = 0xBE.
const Bytes kNull = {0x6E, 0x80, 0xBE};

// The buffer starts as zeros, so the 0xFF bytes a test expects after a reply must have come from
// read() itself. A short read counts as a failure: the device fills the size asked for, whatever
// the length of the reply.
Bytes readReply(I2cFile& file, std::size_t size = kReadSize) {
  Bytes bytes(size, 0x00);
  EXPECT_EQ(file.read(bytes.data(), bytes.size()), static_cast<long>(size));
  return bytes;
}

// `reply` followed by idle bus bytes up to the size read.
Bytes padded(Bytes reply, std::size_t size = kReadSize) {
  // An 11-byte Get VCP reply gains one 0xFF at the default size, the 3-byte Null message gains
  // nine. A reply longer than the size would be cut.
  reply.resize(size, 0xFF);
  return reply;
}

// Runs one conversation on a single file, so the steps depend on their order: a level set in one
// step is what a later Get returns. The journal is compared once at the end, which checks the
// order of the lines as well.
TEST_F(I2cDeviceTest, AnswersGetAndSetVcpRequestsByteForByte) {
  struct Step {
    const char* what;
    Bytes request;
    Bytes reply;  // what the next read returns
    // nullptr when the step must leave no line in the journal.
    const char* journal;
  };
  // A request's checksum is the XOR of 0x6E and its bytes: for the first one 0x6E ^ 0x51 ^ 0x82 ^
  // 0x01 ^ 0x10 = 0xAC. In a Get VCP reply the byte after 0x02 is the result (0x01 for an
  // unsupported code), followed by the code, a type byte, the maximum and the current level, high
  // byte first. Brightness 30 of 100 is thus 0x00 0x64 0x00 0x1E, and the checksum starts from
  // 0x50.
  const Step steps[] = {
      {"get brightness",
       {0x51, 0x82, 0x01, 0x10, 0xAC},
       {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE},
       "i2c-5 getvcp 0x10"},
      {"set brightness 50",
       {0x51, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9A},
       kNull,
       "i2c-5 setvcp 0x10 50"},
      {"get brightness after set",
       {0x51, 0x82, 0x01, 0x10, 0xAC},
       {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2},
       "i2c-5 getvcp 0x10"},
      {"set brightness 300, past the maximum",
       {0x51, 0x84, 0x03, 0x10, 0x01, 0x2C, 0x85},
       kNull,
       "i2c-5 setvcp 0x10 300"},
      {"get brightness, held at the maximum",
       {0x51, 0x82, 0x01, 0x10, 0xAC},
       {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x64, 0xA4},
       "i2c-5 getvcp 0x10"},
      {"get contrast",
       {0x51, 0x82, 0x01, 0x12, 0xAE},
       {0x6E, 0x88, 0x02, 0x00, 0x12, 0x00, 0x01, 0xF4, 0x00, 0x07, 0x54},
       "i2c-5 getvcp 0x12"},
      {"get 0x00, which no monitor has",
       {0x51, 0x82, 0x01, 0x00, 0xBC},
       {0x6E, 0x88, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB5},
       "i2c-5 getvcp 0x00"},
      {"get the MCCS version",
       {0x51, 0x82, 0x01, 0xDF, 0x63},
       {0x6E, 0x88, 0x02, 0x00, 0xDF, 0x00, 0x00, 0x00, 0x02, 0x02, 0x6B},
       "i2c-5 getvcp 0xdf"},
      {"get brightness, wrong checksum", {0x51, 0x82, 0x01, 0x10, 0xAD}, kNull, nullptr},
      {"set brightness, wrong checksum",
       {0x51, 0x84, 0x03, 0x10, 0x00, 0x00, 0x9A},
       kNull,
       nullptr},
      {"set brightness, length byte short",
       {0x51, 0x83, 0x03, 0x10, 0x00, 0x32, 0x9B},
       kNull,
       nullptr},
      {"set a code the monitor lacks", {0x51, 0x84, 0x03, 0x14, 0x00, 0x05, 0xA9}, kNull, nullptr},
      {"get brightness, unchanged by the ignored sets",
       {0x51, 0x82, 0x01, 0x10, 0xAC},
       {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x64, 0xA4},
       "i2c-5 getvcp 0x10"},
  };
  I2cFile file = open(0x37);
  std::vector<std::string> expectedJournal;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A write reports its full length even when the monitor ignores the request. Only the next
    // read, the journal and the stored level tell the two apart.
    EXPECT_EQ(file.write(step.request.data(), step.request.size()),
              static_cast<long>(step.request.size()));
    EXPECT_EQ(readReply(file), padded(step.reply));
    if (step.journal) expectedJournal.push_back(step.journal);
  }
  EXPECT_EQ(journaled(), expectedJournal);
  // vcp[0] is brightness: the JSON object keeps its keys sorted, so "16" comes before "18". The
  // value is the 300 held at the maximum, untouched by the sets that were ignored after it.
  EXPECT_EQ(bus().vcp[0].current, 100);
}

// Until the delay has passed a read gets the Null message and leaves the reply pending. Once the
// reply is read it is gone, and the next read gets the Null message again.
TEST_F(I2cDeviceTest, ReplyIsReadableOnceAfterTheMonitorsDelay) {
  bus().replyDelayMs = 40;
  I2cFile file = open(0x37);
  const Bytes get = {0x51, 0x82, 0x01, 0x10, 0xAC};
  ASSERT_EQ(file.write(get.data(), get.size()), 5);
  EXPECT_EQ(readReply(file), padded(kNull));
  // Moving the start of the request back makes it 39 ms old without sleeping. The further 1 ms
  // below reaches the 40 ms delay.
  bus().requestNs -= 39'000'000;
  EXPECT_EQ(readReply(file), padded(kNull));
  bus().requestNs -= 1'000'000;
  EXPECT_EQ(readReply(file),
            padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE}));
  EXPECT_EQ(readReply(file), padded(kNull));
}

// The faults act at different points. A NAK fails both the write and the read; a missing reply
// leaves both succeeding with idle 0xFF bytes; a bad checksum and an unsupported code still
// answer, so those two are journaled.
TEST_F(I2cDeviceTest, EachFaultChangesTheGetVcpExchangeAsOnTheBus) {
  struct Case {
    Fault fault;
    long writeResult;
    long readResult;
    Bytes reply;  // when the read succeeds
    bool journaled;
  };
  // The bad checksum is the right one with every bit flipped: 0xDE ^ 0xFF = 0x21. The unsupported
  // reply carries result 0x01 and zero levels, with a checksum that is correct for those bytes,
  // 0xA5.
  const Case cases[] = {
      {Fault::none, 5, kReadSize,
       padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE}), true},
      {Fault::nak, -ENXIO, -ENXIO, {}, false},
      {Fault::noReply, 5, kReadSize, Bytes(kReadSize, 0xFF), false},
      {Fault::badChecksum, 5, kReadSize,
       padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0x21}), true},
      {Fault::unsupported, 5, kReadSize,
       padded({0x6E, 0x88, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5}), true},
  };
  const Bytes get = {0x51, 0x82, 0x01, 0x10, 0xAC};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // A fresh State for each case, so no pending reply or exchange count carries over, and the
    // journal start moves past the previous case's lines.
    load(kMonitor);
    bus().fault = c.fault;
    I2cFile file = open(0x37);
    EXPECT_EQ(file.write(get.data(), get.size()), c.writeResult);
    Bytes bytes(kReadSize, 0x00);
    EXPECT_EQ(file.read(bytes.data(), bytes.size()), c.readResult);
    // After a failed read there is no reply to compare; the result code was checked above.
    if (c.readResult > 0) {
      EXPECT_EQ(bytes, c.reply);
    }
    EXPECT_EQ(journaled().size(), c.journaled ? 1u : 0u);
    // The EDID is served whatever the DDC/CI does.
    I2cFile edid = open(0x50);
    // A byte written to 0x50 sets the offset the next read starts from.
    const std::uint8_t offset = 0;
    EXPECT_EQ(edid.write(&offset, 1), 1);
    Bytes block(128);
    EXPECT_EQ(edid.read(block.data(), block.size()), 128);
    EXPECT_EQ(block, Bytes(bus().edid, bus().edid + 128));
  }
}

// The fault covers brightness and leaves the other codes alone. Contrast is set to the 7 it
// already has, so its stored level cannot show that the set was taken; the journal line does.
TEST_F(I2cDeviceTest, UnsupportedBrightnessIsNotSet) {
  bus().fault = Fault::unsupported;
  I2cFile file = open(0x37);
  const Bytes setBrightness = {0x51, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9A};
  const Bytes setContrast = {0x51, 0x84, 0x03, 0x12, 0x00, 0x07, 0xAD};
  EXPECT_EQ(file.write(setBrightness.data(), setBrightness.size()), 7);
  EXPECT_EQ(file.write(setContrast.data(), setContrast.size()), 7);
  EXPECT_EQ(bus().vcp[0].current, 30);
  EXPECT_EQ(bus().vcp[1].current, 7);
  EXPECT_EQ(journaled(), std::vector<std::string>{"i2c-5 setvcp 0x12 7"});
}

// The failing request returns -EIO from the write, and the read after it gets the Null message
// because the earlier reply has already been taken. A host that retries once therefore gets
// through.
TEST_F(I2cDeviceTest, FlakyMonitorFailsEveryOtherRequestSoARetrySucceeds) {
  bus().fault = Fault::flaky;
  I2cFile file = open(0x37);
  const Bytes get = {0x51, 0x82, 0x01, 0x10, 0xAC};
  const Bytes reply = padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE});
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(file.write(get.data(), get.size()), 5);
    EXPECT_EQ(readReply(file), reply);
    EXPECT_EQ(file.write(get.data(), get.size()), -EIO);
    EXPECT_EQ(readReply(file), padded(kNull));
  }
  // Three rounds of two writes give six: a failed request counts as an exchange too, and reads do
  // not count. Only the three that succeeded are journaled.
  EXPECT_EQ(bus().exchanges, 6u);
  EXPECT_EQ(journaled().size(), 3u);
}

// Asks for the capabilities string piece by piece, each time at the offset equal to the text
// received so far, until a fragment comes back empty. The string itself is 90 characters long; the
// space of "DELL U2720Q" is dropped from the model, and DF is listed although the connector does
// not configure it.
TEST_F(I2cDeviceTest, CapabilitiesAreReadInFragmentsEndingWithAnEmptyOne) {
  I2cFile file = open(0x37);
  std::string text;
  // The limit of ten requests ends the loop even if the empty fragment never comes.
  for (int fragment = 0; fragment < 10; ++fragment) {
    const std::uint8_t high = static_cast<std::uint8_t>(text.size() >> 8);
    const std::uint8_t low = static_cast<std::uint8_t>(text.size() & 0xFF);
    Bytes request = {0x51, 0x83, 0xF3, high, low};
    // The checksum includes the write address, 0x37 shifted left by one, which is not among the
    // bytes handed to write().
    std::uint8_t checksum = 0x6E;
    for (const std::uint8_t b : request) checksum ^= b;
    request.push_back(checksum);
    ASSERT_EQ(file.write(request.data(), request.size()), 6);
    // A full fragment takes 38 bytes: two of header, a length of up to 35, and the checksum. 40
    // leaves room for idle bytes after it.
    const Bytes bytes = readReply(file, 40);
    ASSERT_EQ(bytes[0], 0x6E);
    // The top bit of the length byte is always set in DDC/CI; the low seven bits count the opcode,
    // the two offset bytes and the text.
    const std::size_t length = bytes[1] & 0x7F;
    ASSERT_GE(length, 3u);
    ASSERT_LE(length, 35u);
    EXPECT_EQ(bytes[2], 0xE3);
    EXPECT_EQ(bytes[3], high);
    EXPECT_EQ(bytes[4], low);
    // Replies are summed from 0x50 rather than 0x6E. The bytes covered are the two of header plus
    // the length, so the checksum sits at index length + 2.
    std::uint8_t sum = 0x50;
    for (std::size_t i = 0; i < length + 2; ++i) sum ^= bytes[i];
    EXPECT_EQ(bytes[length + 2], sum);
    // A length of 3 is the opcode and the offset with no text behind them: the end of the string.
    if (length == 3) break;
    // Text runs from index 5 up to the checksum. With length 35 that is indexes 5 to 36, which is
    // 32 characters.
    text.append(bytes.begin() + 5, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  }
  EXPECT_EQ(text,
            "(prot(monitor)type(lcd)model(DELLU2720Q)cmds(01 02 03 0C E3 F3)vcp(10 12 DF)"
            "mccs_ver(2.2))");
}

// Reads past the end of a one-block EDID start again at its first byte. The same rule is checked
// with a plain read() of 256 bytes and with a combined transaction that crosses the end.
TEST_F(I2cDeviceTest, EdidIsReadFromTheOffsetWrittenAndWrapsAt128) {
  I2cFile file = open(0x50);
  const Bytes block(bus().edid, bus().edid + 128);
  const std::uint8_t zero = 0;
  ASSERT_EQ(file.write(&zero, 1), 1);
  Bytes twice(256);
  EXPECT_EQ(file.read(twice.data(), twice.size()), 256);
  EXPECT_EQ(Bytes(twice.begin(), twice.begin() + 128), block);
  EXPECT_EQ(Bytes(twice.begin() + 128, twice.end()), block);

  // Offset and read in one transaction, as libddcutil does with I2C_RDWR.
  std::uint8_t offset = 0x7E;
  std::uint8_t tail[4] = {};
  i2c_msg messages[] = {{0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 4, tail}};
  i2c_rdwr_ioctl_data transfer{messages, 2};
  // I2C_RDWR returns the number of messages carried out, not the number of bytes.
  EXPECT_EQ(file.ioctl(I2C_RDWR, &transfer), 2);
  // From offset 0x7E, which is 126, four bytes are 126 and 127, then 0 and 1 after the wrap.
  EXPECT_EQ(Bytes(tail, tail + 4), (Bytes{block[126], block[127], block[0], block[1]}));

  // Segment 1 of a one-block EDID holds nothing; the next transaction is back at segment 0.
  std::uint8_t segment = 1;
  offset = 0;
  std::uint8_t data[2] = {};
  i2c_msg segmented[] = {{0x30, 0, 1, &segment}, {0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 2, data}};
  i2c_rdwr_ioctl_data segmentedTransfer{segmented, 3};
  EXPECT_EQ(file.ioctl(I2C_RDWR, &segmentedTransfer), 3);
  EXPECT_EQ(Bytes(data, data + 2), (Bytes{0xFF, 0xFF}));
  // The first transfer's message still points at this variable, which the segmented one changed to
  // 0, so it is put back before that transfer is sent again.
  offset = 0x7E;
  EXPECT_EQ(file.ioctl(I2C_RDWR, &transfer), 2);
  EXPECT_EQ(Bytes(tail, tail + 4), (Bytes{block[126], block[127], block[0], block[1]}));
}

// No I2C_SLAVE comes first, because each I2C_RDWR message carries its own address. The request and
// the read are two separate transfers, so the pending reply has to be kept by the bus between
// them.
TEST_F(I2cDeviceTest, DdcOverI2cRdwrAsLibddcutilSendsIt) {
  I2cFile file(*m_state, 0);
  std::uint8_t get[] = {0x51, 0x82, 0x01, 0x10, 0xAC};
  i2c_msg write = {0x37, 0, sizeof get, get};
  i2c_rdwr_ioctl_data writeTransfer{&write, 1};
  EXPECT_EQ(file.ioctl(I2C_RDWR, &writeTransfer), 1);
  Bytes reply(kReadSize);
  i2c_msg read = {0x37, I2C_M_RD, static_cast<std::uint16_t>(reply.size()), reply.data()};
  i2c_rdwr_ioctl_data readTransfer{&read, 1};
  EXPECT_EQ(file.ioctl(I2C_RDWR, &readTransfer), 1);
  EXPECT_EQ(reply, padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE}));
  EXPECT_EQ(journaled(), std::vector<std::string>{"i2c-5 getvcp 0x10"});
}

// Checks result codes for requests a program may send to the node, and that an address that is
// refused leaves the one set before it in force.
TEST_F(I2cDeviceTest, IoctlsAnswerAsI2cDevOnI915) {
  I2cFile file(*m_state, 0);
  unsigned long functionality = 0;
  EXPECT_EQ(file.ioctl(I2C_FUNCS, &functionality), 0);
  EXPECT_EQ(functionality, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL |
                                                      I2C_FUNC_SMBUS_READ_BLOCK_DATA |
                                                      I2C_FUNC_SMBUS_BLOCK_PROC_CALL));

  struct Case {
    const char* what;
    unsigned long request;
    std::uintptr_t argument;
    long result;
  };
  // The order matters for the reads further down: 0x50 is the last address accepted on this file,
  // since 0x80 is refused.
  const Case cases[] = {
      {"timeout", I2C_TIMEOUT, 10, 0},
      {"retries", I2C_RETRIES, 2, 0},
      {"7-bit address", I2C_SLAVE, 0x37, 0},
      {"forced address", I2C_SLAVE_FORCE, 0x50, 0},
      {"address past 7 bits", I2C_SLAVE, 0x80, -EINVAL},
      {"ten-bit mode", I2C_TENBIT, 1, -ENOTTY},
      {"SMBus transfer without its arguments", I2C_SMBUS, 0, -EFAULT},
      {"not an I2C request", 0x5401 /* TCGETS */, 0, -ENOTTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(file.ioctl(c.request, reinterpret_cast<void*>(c.argument)), c.result);
  }

  std::uint8_t byte = 0;
  // Nothing listens at 0x3A, so the transfer gets no acknowledgement.
  i2c_msg nobody = {0x3A, I2C_M_RD, 1, &byte};
  i2c_rdwr_ioctl_data toNobody{&nobody, 1};
  EXPECT_EQ(file.ioctl(I2C_RDWR, &toNobody), -ENXIO);
  // I2C_RDWR takes at most 42 messages; 43 is one too many and refused as a whole.
  std::vector<i2c_msg> many(43, i2c_msg{0x50, I2C_M_RD, 1, &byte});
  i2c_rdwr_ioctl_data tooMany{many.data(), 43};
  EXPECT_EQ(file.ioctl(I2C_RDWR, &tooMany), -EINVAL);

  // read() and write() go to the address last set on this file, not on another file.
  I2cFile other = open(0x3A);
  EXPECT_EQ(other.read(&byte, 1), -ENXIO);
  EXPECT_EQ(file.read(&byte, 1), 1);
  EXPECT_EQ(byte, bus().edid[0]);
}

// An absent "edid" or "ddc" makes that address not acknowledge, each independently of the other.
// An empty "ddc" object is enough for 0x37 to answer: the single byte written there is no valid
// request and is still accepted.
TEST_F(I2cDeviceTest, MonitorWithoutDdcOrEdidDoesNotAcknowledge) {
  struct Case {
    const char* what;
    const char* connector;
    long edid;
    long ddc;
  };
  const Case cases[] = {
      {"no ddc", R"({"name": "HDMI-A-1", "edid": {"manufacturer": "GSM"}})", 1, -ENXIO},
      {"no edid", R"({"name": "HDMI-A-1", "ddc": {}})", -ENXIO, 1},
      {"nothing", R"({"name": "HDMI-A-1"})", -ENXIO, -ENXIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(nlohmann::json::parse(c.connector));
    std::uint8_t byte = 0;
    EXPECT_EQ(open(0x50).read(&byte, 1), c.edid);
    EXPECT_EQ(open(0x37).write(&byte, 1), c.ddc);
  }
}

// The monitor's side of a slow exchange, step by step: what the host writes or reads, and
// time passing (the request's start moved back, as the clock would).
TEST_F(I2cDeviceTest, ReplyDelayCountsFromTheFirstWriteOfARequestAndRetriesContinueIt) {
  bus().replyDelayMs = 60;
  const Bytes getBrightness = {0x51, 0x82, 0x01, 0x10, 0xAC};
  const Bytes getContrast = {0x51, 0x82, 0x01, 0x12, 0xAE};
  const Bytes brightness = {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE};
  const Bytes contrast = {0x6E, 0x88, 0x02, 0x00, 0x12, 0x00, 0x01, 0xF4, 0x00, 0x07, 0x54};
  // Within this test these names hide the read and write functions of unistd.h; the calls on the
  // file are members and unaffected.
  enum Action { write, read, wait };
  struct Step {
    const char* what;
    Action action;
    const Bytes* request = nullptr;  // for write
    int ms = 0;                      // for wait
    Bytes reply = {};                // for read
  };
  // The first request ages 50 + 5 + 5 = 60 ms although it is sent three times, because an
  // identical request with its reply still pending continues the old one. Asking for the contrast
  // instead drops the pending brightness request and starts the delay anew, so it needs its own 59
  // + 1 ms.
  const Step steps[] = {
      {"ask for the brightness", write, &getBrightness},
      {"read at once: not ready", read, nullptr, 0, kNull},
      {"50 ms later", wait, nullptr, 50},
      {"still not ready; the read does not start the delay over", read, nullptr, 0, kNull},
      {"the host asks again", write, &getBrightness},
      {"5 ms later", wait, nullptr, 5},
      {"55 ms after the first write: not ready", read, nullptr, 0, kNull},
      {"and again", write, &getBrightness},
      {"5 ms later", wait, nullptr, 5},
      {"60 ms after the first write, 5 after the last: the reply", read, nullptr, 0, brightness},
      {"the reply is read once", read, nullptr, 0, kNull},
      {"the same request once its reply is taken is a new one", write, &getBrightness},
      {"59 ms later", wait, nullptr, 59},
      {"not ready", read, nullptr, 0, kNull},
      {"another request before the reply is read replaces it", write, &getContrast},
      {"59 ms later again", wait, nullptr, 59},
      {"the delay started again with that request", read, nullptr, 0, kNull},
      {"1 ms later", wait, nullptr, 1},
      {"its reply", read, nullptr, 0, contrast},
  };
  I2cFile file = open(0x37);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.action == write) {
      EXPECT_EQ(file.write(step.request->data(), step.request->size()), 5);
    } else if (step.action == wait) {
      // Widened to 64 bits before the multiplication; the timestamps are in nanoseconds.
      bus().requestNs -= std::int64_t{step.ms} * 1'000'000;
    } else {
      EXPECT_EQ(readReply(file), padded(step.reply));
    }
  }
  // A retried request is the one the monitor answers: journaled once.
  EXPECT_EQ(journaled(), (std::vector<std::string>{"i2c-5 getvcp 0x10", "i2c-5 getvcp 0x10",
                                                   "i2c-5 getvcp 0x12"}));
}

// The recovery runs from the set that was taken. Reads within it get idle 0xFF bytes instead of
// the Null message, while writes still report their full length, so a host learns that its second
// set was dropped only by reading the level back.
TEST_F(I2cDeviceTest, AfterASetTheMonitorAnswersNothingUntilItHasRecovered) {
  bus().setRecoveryMs = 100;
  I2cFile file = open(0x37);
  const Bytes set50 = {0x51, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9A};
  const Bytes set60 = {0x51, 0x84, 0x03, 0x10, 0x00, 0x3C, 0x94};
  const Bytes get = {0x51, 0x82, 0x01, 0x10, 0xAC};
  ASSERT_EQ(file.write(set50.data(), set50.size()), 7);
  EXPECT_EQ(bus().vcp[0].current, 50);
  // Within the recovery: a Get is acknowledged and not answered (the bus reads idle), a
  // Set is not taken.
  ASSERT_EQ(file.write(get.data(), get.size()), 5);
  EXPECT_EQ(readReply(file), Bytes(kReadSize, 0xFF));
  ASSERT_EQ(file.write(set60.data(), set60.size()), 7);
  EXPECT_EQ(bus().vcp[0].current, 50);
  // Ages the set to 99 ms of the 100 ms recovery; the last millisecond is added below.
  bus().setNs -= 99'000'000;
  ASSERT_EQ(file.write(get.data(), get.size()), 5);
  EXPECT_EQ(readReply(file), Bytes(kReadSize, 0xFF));
  // Recovered: the request after the pause is answered, with the level set.
  bus().setNs -= 1'000'000;
  ASSERT_EQ(file.write(get.data(), get.size()), 5);
  EXPECT_EQ(readReply(file),
            padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2}));
  EXPECT_EQ(journaled(), (std::vector<std::string>{"i2c-5 setvcp 0x10 50", "i2c-5 getvcp 0x10"}));
}

// A scheduled change is applied when a request arrives after its time, not by a timer, and is
// journaled just before that request. It carries no code and acts on the brightness.
TEST_F(I2cDeviceTest, ALevelSetAtTheMonitorIsTakenInAtTheFirstRequestAfterItsTime) {
  nlohmann::json connector = kMonitor;
  connector["ddc"]["changes"] = nlohmann::json::parse(
      R"([{"at": 10, "current": 70}, {"at": 20, "current": 140}, {"at": 30, "current": 5}])");
  load(connector);
  const std::int64_t now = nowNs();
  // At 15 s the first change (10 s) is due and the others are not, so the reply shows 70, which is
  // 0x46.
  bus().upNs = now - 15'000'000'000;  // the devices came up 15 s ago
  I2cFile file = open(0x37);
  const Bytes get = {0x51, 0x82, 0x01, 0x10, 0xAC};
  ASSERT_EQ(file.write(get.data(), get.size()), 5);
  EXPECT_EQ(readReply(file),
            padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x46, 0x86}));
  // A Set after it is taken as ever; the next change, past the maximum, is its maximum.
  const Bytes set50 = {0x51, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9A};
  // The set must stick at 50: a change already applied is not applied again by the next request.
  ASSERT_EQ(file.write(set50.data(), set50.size()), 7);
  EXPECT_EQ(bus().vcp[0].current, 50);
  // At 25 s the second change is due and the third, at 30 s, is not. Its level of 140 is held at
  // the maximum of 100. The write alone applies it, so no read is needed before the check.
  bus().upNs -= 10'000'000'000;  // 25 s
  ASSERT_EQ(file.write(get.data(), get.size()), 5);
  EXPECT_EQ(bus().vcp[0].current, 100);
  EXPECT_EQ(journaled(), (std::vector<std::string>{"i2c-5 changed 0x10 70", "i2c-5 getvcp 0x10",
                                                   "i2c-5 setvcp 0x10 50", "i2c-5 changed 0x10 100",
                                                   "i2c-5 getvcp 0x10"}));
}

// The faults that come and go, over one run of Get VCP exchanges: each letter is what one
// exchange's read gets (r: the reply, b: the reply with a wrong checksum, n: the Null
// message).
TEST_F(I2cDeviceTest, CountedFaultsHitTheRepliesAndRequestsTheyName) {
  struct Case {
    const char* fault;
    int every;  // 0: the default
    const char* reads;
  };
  // Without "faultEvery" the count is 5. The intermittent fault spoils every reply whose number is
  // a multiple of it, so with 3 those are replies 3, 6, 9 and 12. Slow-start uses the same number
  // as how many requests from the start go unanswered.
  const Case cases[] = {
      {"intermittent", 0, "rrrrbrrrrbrr"}, {"intermittent", 3, "rrbrrbrrbrrb"},
      {"intermittent", 1, "bbbbbbbbbbbb"}, {"slow-start", 0, "nnnnnrrrrrrr"},
      {"slow-start", 2, "nnrrrrrrrrrr"},
  };
  const Bytes get = {0x51, 0x82, 0x01, 0x10, 0xAC};
  const Bytes reply = padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE});
  Bytes bad = reply;
  // Index 10 is the checksum, after ten bytes of reply.
  bad[10] ^= 0xFF;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " every " + std::to_string(c.every));
    nlohmann::json monitor = kMonitor;
    monitor["ddc"]["fault"] = c.fault;
    // 0 only marks the default in the table; busFromJson refuses it as a value, so the field is
    // left out.
    if (c.every) monitor["ddc"]["faultEvery"] = c.every;
    load(monitor);
    I2cFile file = open(0x37);
    std::string reads;
    for (std::size_t i = 0; i < std::strlen(c.reads); ++i) {
      EXPECT_EQ(file.write(get.data(), get.size()), 5);
      const Bytes got = readReply(file);
      // An unexpected reply is recorded as '?', so a failure shows the position in the sequence.
      reads += got == reply ? 'r' : got == bad ? 'b' : got == padded(kNull) ? 'n' : '?';
    }
    EXPECT_EQ(reads, c.reads);
  }
  // A monitor still starting takes no Set either.
  nlohmann::json monitor = kMonitor;
  monitor["ddc"]["fault"] = "slow-start";
  // With a count of 1 the first set is swallowed and the second taken, though both writes report 7
  // bytes.
  monitor["ddc"]["faultEvery"] = 1;
  load(monitor);
  I2cFile file = open(0x37);
  const Bytes set = {0x51, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9A};
  EXPECT_EQ(file.write(set.data(), set.size()), 7);
  EXPECT_EQ(bus().vcp[0].current, 30);
  EXPECT_EQ(file.write(set.data(), set.size()), 7);
  EXPECT_EQ(bus().vcp[0].current, 50);
}

// Four blocks, each byte telling its block and place, given as hex.
Bytes fourBlocks() {
  Bytes edid(512);
  // The block number goes into the top two bits and the position modulo 64 into the rest: byte 256
  // is 0x80, byte 511 is 0xFF. Positions 64 apart in one block share a value.
  for (std::size_t i = 0; i < edid.size(); ++i)
    edid[i] = static_cast<std::uint8_t>((i / 128) << 6 | (i % 64));
  return edid;
}

// Two lower-case digits per byte, the form busFromJson reads; the third char of the buffer is
// snprintf's terminator.
std::string hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// A segment covers 256 bytes, two blocks, so the byte read is segment * 256 + offset. The blocks
// lack an EDID header and are still served as given: a hex string is not rebuilt from fields.
TEST_F(I2cDeviceTest, RawEdidBlocksAreReadThroughTheSegmentPointer) {
  const Bytes edid = fourBlocks();
  nlohmann::json monitor = kMonitor;
  monitor["edid"] = hex(edid);
  load(monitor);
  // The kernel's way: segment, offset and read in one transaction.
  const auto readSegment = [&](std::uint8_t segment, std::uint8_t offset, std::size_t size) {
    I2cFile file(*m_state, 0);
    Bytes data(size);
    i2c_msg messages[] = {{0x30, 0, 1, &segment},
                          {0x50, 0, 1, &offset},
                          {0x50, I2C_M_RD, static_cast<std::uint16_t>(size), data.data()}};
    i2c_rdwr_ioctl_data transfer{messages, 3};
    EXPECT_EQ(file.ioctl(I2C_RDWR, &transfer), 3);
    return data;
  };
  // The range must lie within the 512 bytes; the iterators are not checked.
  const auto slice = [&](std::size_t from, std::size_t size) {
    return Bytes(edid.begin() + static_cast<std::ptrdiff_t>(from),
                 edid.begin() + static_cast<std::ptrdiff_t>(from + size));
  };
  // One read can run across both blocks of a segment.
  EXPECT_EQ(readSegment(0, 0, 256), slice(0, 256));
  EXPECT_EQ(readSegment(1, 0, 256), slice(256, 256));
  // Segment 1 at offset 128 is byte 256 + 128 = 384, the start of the last block.
  EXPECT_EQ(readSegment(1, 128, 128), slice(384, 128));
  // A full segment's offset wraps at 256, within the segment.
  Bytes wrapped = slice(510, 2);
  const Bytes start = slice(256, 2);
  wrapped.insert(wrapped.end(), start.begin(), start.end());
  // Bytes 510 and 511, then 256 and 257: the wrap goes back to the start of segment 1, not of the
  // EDID.
  EXPECT_EQ(readSegment(1, 254, 4), wrapped);
  // Past the last segment nothing answers with data.
  EXPECT_EQ(readSegment(2, 0, 4), Bytes(4, 0xFF));
  // Without the segment pointer, a transaction reads segment 0.
  I2cFile file(*m_state, 0);
  std::uint8_t offset = 128;
  Bytes block(128);
  i2c_msg plain[] = {{0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 128, block.data()}};
  i2c_rdwr_ioctl_data transfer{plain, 2};
  // The transaction before this one selected segment 2, so getting block 1 here shows that the
  // segment does not outlast its transaction.
  EXPECT_EQ(file.ioctl(I2C_RDWR, &transfer), 2);
  EXPECT_EQ(block, slice(128, 128));

  // Three blocks: the last segment holds one, and wraps at 128 as a one-block EDID does.
  monitor["edid"] = hex(slice(0, 384));
  load(monitor);
  // Segment 1 now holds just bytes 256 to 383. Offset 126 gives 382 and 383, then wraps to 256 and
  // 257.
  EXPECT_EQ(readSegment(1, 126, 4), (Bytes{edid[382], edid[383], edid[256], edid[257]}));
}

// What an SMBus transfer gets, as i2c-tools sends them; the monitor of kMonitor answers at
// 0x30 (its segment pointer), 0x37 and 0x50.
long smbus(I2cFile& file, std::uint8_t readWrite, std::uint8_t command, std::uint32_t size,
           i2c_smbus_data* data) {
  // The size field is a code for the kind of transfer, not a byte count. The data is input for
  // writes and output for reads, and may be null for a quick write.
  i2c_smbus_ioctl_data request{readWrite, command, size, data};
  return file.ioctl(I2C_SMBUS, &request);
}

// Covers the scan, the EDID reads, a DDC/CI request sent as a block write, and the arguments that
// are refused.
TEST_F(I2cDeviceTest, SmbusTransfersAnswerAsTheCoreEmulatesThemOnGmbus) {
  // i2cdetect's scan: a byte read from 0x30-0x37 and 0x50-0x5F, a quick write elsewhere.
  const auto scan = [&] {
    std::vector<unsigned> found;
    // Leaves out the reserved addresses at either end of the 7-bit range.
    for (unsigned address = 0x08; address <= 0x77; ++address) {
      I2cFile file = open(address);
      i2c_smbus_data data{};
      const bool byRead =
          (address >= 0x30 && address <= 0x37) || (address >= 0x50 && address <= 0x5F);
      const long result = byRead ? smbus(file, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data)
                                 : smbus(file, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
      if (result == 0) found.push_back(address);
      // An address without a device must fail with -ENXIO; any other error would not mean "nobody
      // there".
      EXPECT_TRUE(result == 0 || result == -ENXIO) << address;
    }
    return found;
  };
  EXPECT_EQ(scan(), (std::vector<unsigned>{0x30, 0x37, 0x50}));
  // The scan's byte read at 0x37 is not a DDC/CI request and leaves no trace.
  EXPECT_EQ(journaled(), std::vector<std::string>{});
  bus().fault = Fault::nak;
  // The NAK fault silences DDC/CI only; the EDID and its segment pointer still answer.
  EXPECT_EQ(scan(), (std::vector<unsigned>{0x30, 0x50}));
  load(nlohmann::json::parse(R"({"name": "HDMI-A-1", "ddc": {}})"));
  // Without an EDID the segment pointer at 0x30 does not answer either.
  EXPECT_EQ(scan(), std::vector<unsigned>{0x37});
  // Brings back the EDID and clears the fault; files used from here on must be opened after it.
  load(kMonitor);

  I2cFile edid = open(0x50);
  i2c_smbus_data data{};
  EXPECT_EQ(smbus(edid, I2C_SMBUS_READ, 8, I2C_SMBUS_BYTE_DATA, &data), 0);
  EXPECT_EQ(data.byte, bus().edid[8]);
  EXPECT_EQ(smbus(edid, I2C_SMBUS_READ, 10, I2C_SMBUS_WORD_DATA, &data), 0);
  // SMBus words travel low byte first. Bytes 10 and 11 are the product number, so the word is
  // 0xA112, or 41234.
  EXPECT_EQ(data.word, bus().edid[10] | bus().edid[11] << 8);
  // A byte read goes on from where the last transfer left the offset.
  EXPECT_EQ(smbus(edid, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);
  EXPECT_EQ(data.byte, bus().edid[12]);
  // For an I2C block read the caller puts the number of bytes wanted in block[0]; the data follows
  // from block[1].
  data.block[0] = 8;
  EXPECT_EQ(smbus(edid, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
  EXPECT_EQ(Bytes(data.block + 1, data.block + 9), Bytes(bus().edid, bus().edid + 8));

  // A Get VCP sent as an SMBus block write (the source byte as the command) and its reply
  // read as I2C block data.
  I2cFile ddc = open(0x37);
  // Four bytes follow the command, so the wire carries 0x51 0x82 0x01 0x10 0xAC, the same request
  // as a plain write of five bytes.
  data.block[0] = 4;
  const std::uint8_t rest[] = {0x82, 0x01, 0x10, 0xAC};
  std::memcpy(data.block + 1, rest, sizeof rest);
  EXPECT_EQ(smbus(ddc, I2C_SMBUS_WRITE, 0x51, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
  // The line is there before the reply is read: a Get is journaled when the monitor takes the
  // request.
  EXPECT_EQ(journaled(), std::vector<std::string>{"i2c-5 getvcp 0x10"});
  std::uint8_t reply[kReadSize] = {};
  EXPECT_EQ(ddc.read(reply, sizeof reply), static_cast<long>(kReadSize));
  EXPECT_EQ(Bytes(reply, reply + kReadSize),
            padded({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x1E, 0xDE}));

  struct Case {
    const char* what;
    std::uint8_t readWrite;
    std::uint32_t size;
    bool withData;
    long result;
  };
  // Transfer kinds end at 8, so 9 is unknown. In the last case the device itself supplies the
  // count; command 0 points at EDID byte 0, which is 0x00 and no valid length.
  const Case cases[] = {
      {"no such transfer", I2C_SMBUS_READ, 9, true, -EINVAL},
      {"neither read nor write", 2, I2C_SMBUS_BYTE_DATA, true, -EINVAL},
      {"a read without its data", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, false, -EINVAL},
      {"a block longer than 32", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, true, -EINVAL},
      {"a block read whose count is no count", I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, true, -EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    i2c_smbus_data block{};
    // One more than the 32 bytes an SMBus block may hold.
    block.block[0] = 33;
    EXPECT_EQ(smbus(edid, c.readWrite, 0, c.size, c.withData ? &block : nullptr), c.result);
  }
}

// The tree a program finds the monitors by: the DRM connector's EDID whole, the display
// controller on the PCI bus with its driver, and the adapters without i2c-dev's nodes when
// the module is not loaded.
TEST(DevicesTree, ShowsEveryEdidBlockThePciControllerAndNoI2cDevWithoutTheModule) {
  namespace fs = std::filesystem;
  const Bytes edid = fourBlocks();
  for (const bool i2cDev : {true, false}) {
    SCOPED_TRACE(i2cDev ? "with i2c-dev" : "without i2c-dev");
    nlohmann::json monitor = kMonitor;
    monitor["edid"] = hex(edid);
    const nlohmann::json json = {{"connectors", {monitor}}, {"i2cDev", i2cDev}};
    auto state = std::make_unique<State>();
    Devices devices;
    ASSERT_EQ(parseDevices(json, *state, devices), "");
    const fs::path sys =
        fs::temp_directory_path() / ("i2c_device_test." + std::to_string(::getpid()) + ".sys");
    // Clears what an earlier run may have left: fs::canonical throws on a missing path, which
    // would skip the removal at the end.
    fs::remove_all(sys);
    fs::create_directories(sys);
    writeSysfs(sys.string(), *state, devices);
    std::ifstream in(sys / "class/drm/card0-DP-1/edid", std::ios::binary);
    const Bytes shown{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(shown, edid);
    const fs::path gpu = sys / "bus/pci/devices/0000:00:02.0";
    std::ifstream pciClass(gpu / "class");
    std::string text;
    pciClass >> text;
    // PCI class 03, subclass 00: a VGA-compatible display controller.
    EXPECT_EQ(text, "0x030000");
    // canonical() resolves the links on both sides, so the driver entry must lead to the very
    // directory of i915, whatever form the link takes.
    EXPECT_EQ(fs::canonical(gpu / "driver"), fs::canonical(sys / "bus/pci/drivers/i915"));
    EXPECT_EQ(fs::canonical(gpu / "driver/module"), fs::canonical(sys / "module/i915"));
    EXPECT_EQ(fs::canonical(sys / "class/drm/card0/device"), fs::canonical(gpu));
    // The adapter is there either way; its character device only with the module.
    EXPECT_TRUE(fs::exists(sys / "bus/i2c/devices/i2c-3/name"));
    EXPECT_EQ(fs::exists(sys / "bus/i2c/devices/i2c-3/i2c-dev/i2c-3/dev"), i2cDev);
    EXPECT_EQ(fs::exists(sys / "class/i2c-dev"), i2cDev);
    // 89 is the major number Linux gives i2c-dev; the minor is the adapter's number.
    EXPECT_EQ(fs::exists(sys / "dev/char/89:3"), i2cDev);
    // Static, so the lambda can use it without a capture. It outlives the loop's pass, hence the
    // clear.
    static std::vector<std::string> nodes;
    nodes.clear();
    writeNodes("/dev", *state, [](const std::string& path) {
      nodes.push_back(path);
      return true;
    });
    EXPECT_EQ(nodes, i2cDev ? std::vector<std::string>{"/dev/i2c-3"} : std::vector<std::string>{});
    fs::remove_all(sys);
  }
}

// Checks the encoded block by position: identity from byte 8, then four 18-byte descriptors from
// byte 54, the extension count at 126 and the checksum at 127.
TEST(EdidFromJson, FieldsLandWhereEdidPutsThem) {
  std::uint8_t edid[128];
  edidFromJson(kMonitor["edid"], edid);
  const Bytes bytes(edid, edid + 128);
  EXPECT_EQ(Bytes(edid, edid + 8), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  // Three letters are packed five bits each with A as 1, high byte first: D, E, L are 4, 5, 12,
  // giving 0x10AC. The product is stored low byte first: 41234 is 0xA112.
  EXPECT_EQ(Bytes(edid + 8, edid + 12), (Bytes{0x10, 0xAC, 0x12, 0xA1}));  // DEL, 41234
  // The numeric serial field stays zero; the text serial goes into a descriptor further down.
  EXPECT_EQ(Bytes(edid + 12, edid + 16), Bytes(4, 0x00));
  EXPECT_EQ(Bytes(edid + 18, edid + 20), (Bytes{0x01, 0x04}));
  // 1920×1080 at 148.5 MHz with 280 × 45 blanking: 60 Hz.
  EXPECT_EQ(Bytes(edid + 54, edid + 62), (Bytes{0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40}));
  // Tag 0xFC marks the name. Its 13 text bytes are the 11 characters, a line feed to end them and
  // one space to fill up.
  EXPECT_EQ(Bytes(edid + 72, edid + 90), (Bytes{0x00, 0x00, 0x00, 0xFC, 0x00, 'D', 'E', 'L', 'L',
                                                ' ', 'U', '2', '7', '2', '0', 'Q', 0x0A, 0x20}));
  EXPECT_EQ(Bytes(edid + 90, edid + 108),
            (Bytes{0x00, 0x00, 0x00, 0xFF, 0x00, '7', 'X', 'K', '2', 0x0A, 0x20, 0x20, 0x20, 0x20,
                   0x20, 0x20, 0x20, 0x20}));
  Bytes dummy(18, 0x00);
  dummy[3] = 0x10;
  EXPECT_EQ(Bytes(edid + 108, edid + 126), dummy);
  EXPECT_EQ(edid[126], 0);
  // The sum over the 128 bytes, checksum included, must be a multiple of 256.
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  EXPECT_EQ(sum % 256, 0u);
}

// The name comes before the serial, and a field left out gives its place to the next: with a
// serial alone, tag 0xFF moves up to descriptor 2. Unused places get the dummy tag 0x10.
TEST(EdidFromJson, DescriptorsFollowTheFieldsGiven) {
  struct Case {
    const char* edid;
    Bytes vendor;          // bytes 8 to 11
    std::uint8_t tags[3];  // of descriptors 2 to 4
    std::string name13;    // the name descriptor's text bytes, when there is one
  };
  // "ABC" packs as 1, 2, 3 into 0x0443 and "ZZZ" as 26 three times into 0x6B5A. A 13-character
  // name fills its descriptor, leaving no room for a line feed.
  const Case cases[] = {
      {R"({"manufacturer": "ABC", "product": 1})",
       {0x04, 0x43, 0x01, 0x00},
       {0x10, 0x10, 0x10},
       ""},
      {R"({"manufacturer": "ZZZ", "product": 65535, "name": "ABCDEFGHIJKLM"})",
       {0x6B, 0x5A, 0xFF, 0xFF},
       {0xFC, 0x10, 0x10},
       "ABCDEFGHIJKLM"},
      {R"({"manufacturer": "AAA", "product": 258, "serial": "1"})",
       {0x04, 0x21, 0x02, 0x01},
       {0xFF, 0x10, 0x10},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edid);
    std::uint8_t edid[128];
    edidFromJson(nlohmann::json::parse(c.edid), edid);
    EXPECT_EQ(Bytes(edid + 8, edid + 12), c.vendor);
    // Descriptor 2 starts at byte 72 and its tag is byte 3 of it, so the tags are at 75, 93 and
    // 111.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(edid[72 + 18 * i + 3], c.tags[i]) << i;
    if (!c.name13.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(edid + 77), 13), c.name13);
    }
    std::uint8_t sum = 0;
    for (const std::uint8_t b : edid) sum = static_cast<std::uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
  }
}

// The Bus starts with values of its own to show which survive: the number stays, while the
// exchange count is cleared along with the rest.
TEST(BusFromJson, FillsTheMonitorAndKeepsTheNumber) {
  Bus bus;
  bus.number = 7;
  bus.exchanges = 9;
  nlohmann::json connector = kMonitor;
  connector["ddc"].erase("replyDelayMs");
  connector["ddc"]["fault"] = "bad-checksum";
  ASSERT_EQ(busFromJson(connector, bus), "");
  EXPECT_EQ(bus.number, 7);
  EXPECT_EQ(bus.exchanges, 0u);
  EXPECT_TRUE(bus.hasEdid);
  EXPECT_TRUE(bus.hasDdc);
  // The delay was erased from the connector, so this is the default.
  EXPECT_EQ(bus.replyDelayMs, 40u);
  EXPECT_EQ(bus.fault, Fault::badChecksum);
  ASSERT_EQ(bus.vcpCount, 2u);
  EXPECT_EQ(bus.vcp[0].code, 0x10);
  EXPECT_EQ(bus.vcp[0].current, 30);
  EXPECT_EQ(bus.vcp[0].maximum, 100);
  EXPECT_EQ(bus.vcp[1].code, 0x12);
  EXPECT_EQ(bus.vcp[1].maximum, 500);
  std::uint8_t edid[128];
  edidFromJson(kMonitor["edid"], edid);
  EXPECT_EQ(Bytes(bus.edid, bus.edid + 128), Bytes(edid, edid + 128));

  // The second column pins the numeric value of each enumerator; reordering Fault makes this fail.
  const char* faults[][2] = {{"none", "0"},         {"nak", "1"},         {"no-reply", "2"},
                             {"bad-checksum", "3"}, {"unsupported", "4"}, {"flaky", "5"}};
  for (const auto& [name, value] : faults) {
    // The same connector and Bus serve every pass, since each parse replaces the fault of the one
    // before.
    connector["ddc"]["fault"] = name;
    ASSERT_EQ(busFromJson(connector, bus), "");
    EXPECT_EQ(static_cast<int>(bus.fault), std::stoi(value)) << name;
  }
}

// The message gives the path to the field and what was wrong with it, compared in full, so a
// change of wording has to be made here too.
TEST(BusFromJson, NamesTheFieldThatIsWrong) {
  struct Case {
    const char* connector;
    const char* error;
  };
  // Several cases sit just past a limit: code 256, nine codes where eight fit, product 65536.
  // Character positions in a hex string count from one, so the "g" at the end of 16 characters is
  // character 16, while array entries such as changes[1] count from zero.
  const Case cases[] = {
      {R"({"ddc": {"fault": "x"}})",
       R"(connectors[].ddc.fault: "x" is not one of none, nak, no-reply, bad-checksum, )"
       R"(unsupported, flaky, intermittent, slow-start)"},
      {R"({"ddc": {"vcp": {"0x10": {"current": 1, "max": 2}}}})",
       R"(connectors[].ddc.vcp: "0x10" is not a VCP code (0 to 255, decimal))"},
      {R"({"ddc": {"vcp": {"256": {"current": 1, "max": 2}}}})",
       R"(connectors[].ddc.vcp: "256" is not a VCP code (0 to 255, decimal))"},
      {R"({"ddc": {"vcp": {"16": {"max": 2}}}})", R"(connectors[].ddc.vcp."16".current: missing)"},
      {R"({"ddc": {"vcp": {"16": {"current": 1, "max": 70000}}}})",
       R"(connectors[].ddc.vcp."16".max: 70000 is not a number from 0 to 65535)"},
      {R"({"ddc": {"vcp": {"1": {"current": 0, "max": 1}, "2": {"current": 0, "max": 1},
                           "3": {"current": 0, "max": 1}, "4": {"current": 0, "max": 1},
                           "5": {"current": 0, "max": 1}, "6": {"current": 0, "max": 1},
                           "7": {"current": 0, "max": 1}, "8": {"current": 0, "max": 1},
                           "9": {"current": 0, "max": 1}}}})",
       "connectors[].ddc.vcp: more than 8 codes"},
      {R"({"ddc": {"replyDelayMs": -1}})",
       "connectors[].ddc.replyDelayMs: -1 is not a number of milliseconds from 0 to 10000"},
      {R"({"ddc": []})", "connectors[].ddc: not an object"},
      {R"({"ddc": {"changes": {"at": 1}}})", "connectors[].ddc.changes: not an array"},
      {R"({"ddc": {"changes": [{"at": 5, "current": 1}, {"at": 4, "current": 1}]}})",
       "connectors[].ddc.changes[1].at: not a number of seconds from 0 to 86400, in order"},
      {R"({"ddc": {"changes": [{"at": 5, "current": -1}]}})",
       "connectors[].ddc.changes[0].current: not a number from 0 to 65535"},
      {R"({"edid": {"manufacturer": "Dell"}})",
       R"(connectors[].edid.manufacturer: "Dell" is not three capital letters)"},
      {R"({"edid": {"product": 65536}})",
       "connectors[].edid.product: 65536 is not a number from 0 to 65535"},
      {R"({"edid": {"name": "A NAME TOO LONG"}})",
       R"(connectors[].edid.name: "A NAME TOO LONG" is longer than 13 characters)"},
      {R"({"edid": {"serial": 1234}})", "connectors[].edid.serial: not a string"},
      {R"({"edid": "00ffffffffffff0g"})",
       "connectors[].edid: character 16 of the string is not a hex digit"},
      {R"({"edid": "00ff"})", "connectors[].edid: 2 bytes; an EDID is 1 to 8 blocks of 128 bytes"},
      {R"({"edid": ""})", "connectors[].edid: 0 bytes; an EDID is 1 to 8 blocks of 128 bytes"},
      {R"({"edid": 12})", "connectors[].edid: neither an object nor a string of hex digits"},
      {R"({"ddc": {"setRecoveryMs": 20000}})",
       "connectors[].ddc.setRecoveryMs: 20000 is not a number of milliseconds from 0 to 10000"},
      {R"({"ddc": {"faultEvery": 0}})",
       "connectors[].ddc.faultEvery: 0 is not a number from 1 to 1000"},
      {R"({"ddc": {"permission": "none"}})",
       R"(connectors[].ddc.permission: "none" is not one of granted, denied)"},
  };
  for (const Case& c : cases) {
    Bus bus;
    EXPECT_EQ(busFromJson(nlohmann::json::parse(c.connector), bus), c.error);
  }
}

}  // namespace
}  // namespace vdev
