// The control side of the libddcutil double: the test says which displays the library
// detects and how they answer, and reads back what was done to them.
#pragma once

#include <cstdint>

extern "C" {

struct DdcDoubleDisplay {
  int i2cBus = -1;  // -1: a display not reached over I2C
  std::uint8_t edid[128] = {};
  char modelName[14] = {};
  std::uint16_t current = 0;  // VCP 0x10
  std::uint16_t maximum = 100;
  int openStatus = 0;  // what ddca_open_display2 returns, 0 for success
  int readStatus = 0;  // what a VCP read returns
};

// The displays found by the next detection; drops every session.
void ddcDoubleSetDisplays(const DdcDoubleDisplay* displays, int count);
// The next detections fail with `status` (until the displays are set again).
void ddcDoubleFailDetection(int status);
// The display stops answering: every I/O with it fails after the library's retries.
void ddcDoubleUnplug(int index);

int ddcDoubleDetections();     // calls of ddca_get_display_info_list2
int ddcDoubleOpenSessions();   // sessions not closed yet
int ddcDoubleSets(int index);  // VCP 0x10 writes that reached the display
std::uint16_t ddcDoubleCurrent(int index);
}
