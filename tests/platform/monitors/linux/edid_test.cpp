#include "platform/monitors/linux/edid.h"

#include <gtest/gtest.h>

#include "tests/platform/monitors/linux/fake_sysfs.h"

namespace {

using testsupport::makeEdid;

std::string nameOf(const std::vector<std::uint8_t>& edid) {
  return platform::edidMonitorName(edid.data(), edid.size());
}

// Writes 13 raw bytes into the text of descriptor `slot` of `e` and tags it with `tag`.
void putDescriptor(std::vector<std::uint8_t>& e, int slot, const char (&text)[14],
                   std::uint8_t tag = 0xFC) {
  std::uint8_t* d = e.data() + 54 + 18 * slot;
  std::fill(d, d + 5, 0);
  d[3] = tag;
  std::copy(text, text + 13, d + 5);
}

// An EDID whose name descriptor in `slot` holds exactly these 13 bytes.
std::vector<std::uint8_t> withRawName(const char (&text)[14], int slot = 1) {
  std::vector<std::uint8_t> e = makeEdid("", 1);
  putDescriptor(e, slot, text);
  return e;
}

// A name spread over the name descriptors in slots 1 and 2 (the serial number moves to
// slot 3), or over slots 1 and 3 with the serial number between them.
std::vector<std::uint8_t> withTwoNames(const char (&first)[14], const char (&second)[14],
                                       bool apart = false) {
  std::vector<std::uint8_t> e = makeEdid("", 1);
  putDescriptor(e, 1, first);
  putDescriptor(e, apart ? 2 : 3, "SN12345\n     ", 0xFF);
  putDescriptor(e, apart ? 3 : 2, second);
  return e;
}

TEST(EdidTest, NameFromTheProductNameDescriptor) {
  std::vector<std::uint8_t> timingLooksLikeName = makeEdid("LG HDR 4K", 2);
  timingLooksLikeName[54 + 3] = 0xFC;  // a timing (nonzero clock) is never a descriptor

  std::vector<std::uint8_t> withExtension = makeEdid("DELL U2720Q");
  withExtension.resize(256, 0x02);

  const struct {
    const char* what;
    std::vector<std::uint8_t> edid;
    std::string name;
  } cases[] = {
      {"line feed and blank padding", makeEdid("DELL U2720Q"), "DELL U2720Q"},
      {"in the last descriptor", makeEdid("Q27P1B", 3), "Q27P1B"},
      {"thirteen characters, no line feed", makeEdid("ABCDEFGHIJKLM"), "ABCDEFGHIJKLM"},
      {"blank padding without line feed", withRawName("LG ULTRAGEAR "), "LG ULTRAGEAR"},
      {"cut at a NUL", withRawName("BenQ\0GW2480\n "), "BenQ"},
      {"bytes outside printable ASCII", withRawName("Caf\xE9\x01 Screen\n"), "Caf?? Screen"},
      {"timing bytes are not a name", timingLooksLikeName, "LG HDR 4K"},
      {"extension blocks are ignored", withExtension, "DELL U2720Q"},
      {"no name descriptor", makeEdid(""), ""},
      // Shapes met in real monitors' EDIDs.
      {"ended by a carriage return", withRawName("DX-32L220A12\r"), "DX-32L220A12"},
      {"carriage return and line feed", withRawName("SyncMaster\r\n "), "SyncMaster"},
      {"carriage return, then blanks", withRawName("TV\r          "), "TV"},
      {"goes on in the next name descriptor", withTwoNames("photon20visio", "n\n           "),
       "photon20vision"},
      {"goes on past another descriptor", withTwoNames("Nvidia Defaul", "t Flat Panel\n", true),
       "Nvidia Default Flat Panel"},
      {"second piece fills its descriptor too", withTwoNames("ABCDEFGHIJKLM", "NOPQRSTUVWXYZ"),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"a name that ended is not joined", withTwoNames("DELL P2419H\n ", "DELL P2419H\n "),
       "DELL P2419H"},
      {"thirteen characters and one name descriptor", withRawName("ABCDEFGHIJKLM", 3),
       "ABCDEFGHIJKLM"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameOf(c.edid), c.name) << c.what;
}

TEST(EdidTest, NotAnEdidGivesNoName) {
  std::vector<std::uint8_t> badHeader = makeEdid("DELL U2720Q");
  badHeader[1] = 0x00;
  const std::vector<std::uint8_t> full = makeEdid("DELL U2720Q");
  const std::vector<std::uint8_t> shortBlock(full.begin(), full.begin() + 127);
  EXPECT_EQ(nameOf(badHeader), "");
  EXPECT_EQ(nameOf(shortBlock), "");
  EXPECT_EQ(nameOf({}), "");
  EXPECT_EQ(platform::edidMonitorName(nullptr, 128), "");
}

}  // namespace

TEST(EdidTest, IdentityFromTheMakerProductSerialNumberAndSerialText) {
  std::vector<std::uint8_t> numbered = makeEdid("");
  numbered[10] = 0x12;  // product code 0xA112, little-endian
  numbered[11] = 0xA1;
  numbered[12] = 0x78;  // serial number 0x12345678, little-endian
  numbered[13] = 0x56;
  numbered[14] = 0x34;
  numbered[15] = 0x12;

  // A serial text with blanks and a slash, which could not stand in one field of a line.
  std::vector<std::uint8_t> oddSerial = makeEdid("");
  std::uint8_t* d = oddSerial.data() + 54 + 18 * 2;
  const char text[] = "AB 1/2\n      ";
  std::copy(text, text + 13, d + 5);

  std::vector<std::uint8_t> noSerialText = makeEdid("");
  noSerialText[54 + 18 * 2 + 3] = 0x10;  // a dummy descriptor in place of the serial

  std::vector<std::uint8_t> badHeader = makeEdid("DELL U2720Q");
  badHeader[0] = 0x01;

  const struct {
    const char* what;
    std::vector<std::uint8_t> edid;
    std::string identity;
  } cases[] = {
      {"serial number from the name bytes the fixture puts there", makeEdid("DELL U2720Q"),
       "DEL-0000-4C4C4544-SN12345"},
      {"product code and serial number in hexadecimal", numbered, "DEL-A112-12345678-SN12345"},
      {"characters outside the field's alphabet", oddSerial, "DEL-0000-00000000-AB_1_2"},
      {"no serial text", noSerialText, "DEL-0000-00000000"},
      {"not an EDID", badHeader, ""},
      {"shorter than a base block", std::vector<std::uint8_t>(100, 0), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::edidIdentity(c.edid.data(), c.edid.size()), c.identity) << c.what;
}
