// The monitor contract: one set of cases over the Monitors interface, run over every
// backend (sim, Linux over its doubles, dxva2 over its double). A backend's test file
// builds the layout in its own terms and instantiates the suite with
//   INSTANTIATE_TEST_SUITE_P(Name, MonitorContractTest,
//                            testing::Values(kindOf<NameBackend>("Name")), kindName);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/monitors/monitors.h"

namespace monitorcontract {

struct PhysicalSetup {
  std::string description;  // ASCII, up to 13 characters (what an EDID name holds)
  std::uint32_t minimum = 0;
  std::uint32_t current = 0;
  std::uint32_t maximum = 100;
  bool rangeFails = false;  // the monitor does not tell its range
};

struct DisplaySetup {
  std::vector<PhysicalSetup> physical;
};

// The display monitors in their enumeration order.
using Layout = std::vector<DisplaySetup>;

// A laptop panel on one display monitor, two monitors behind another.
Layout desktop();

// A physical monitor by its place in the layout.
struct Place {
  std::size_t display = 0;
  std::size_t physical = 0;
};
std::vector<Place> placesOf(const Layout& layout);

// One backend built from a layout, and what differs legitimately between backends.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual platform::Monitors& monitors() = 0;
  // The level the monitor holds now, read from the backend's "hardware".
  virtual std::uint32_t stored(Place place) = 0;

  // Whether a monitor can report a minimum above 0 (the layout may then have one).
  virtual bool reportsMinimum() const { return true; }
  // Whether a level below the minimum is refused, or passed on for the monitor to judge.
  virtual bool refusesBelowMinimum() const { return true; }
  // Whether a level above the maximum (that still fits the monitor's protocol) is
  // refused, or passed on for the monitor to judge.
  virtual bool refusesAboveMaximum(Place) const { return true; }
  // The level a monitor keeps when it is passed `sent` (a monitor may hold a level above
  // its maximum at its maximum).
  virtual std::uint32_t levelKept(Place, std::uint32_t sent) const { return sent; }
  // Whether a level is passed on to a monitor whose range can't be read.
  virtual bool setsWithoutRange() const { return true; }
  // Whether that monitor, once passed a level, keeps it (one that can't report its level
  // may not take one either).
  virtual bool takesLevelWithoutRange(Place) const { return setsWithoutRange(); }
};

struct BackendKind {
  const char* name;
  std::unique_ptr<Backend> (*make)(const Layout& layout);
};

// The kind of backend `B`, built from a layout by B's constructor.
template <class B>
BackendKind kindOf(const char* name) {
  return {name, [](const Layout& layout) -> std::unique_ptr<Backend> {
            return std::make_unique<B>(layout);
          }};
}

std::string kindName(const testing::TestParamInfo<BackendKind>& info);
inline void PrintTo(const BackendKind& kind, std::ostream* out) { *out << kind.name; }

class MonitorContractTest : public testing::TestWithParam<BackendKind> {
 protected:
  std::unique_ptr<Backend> make(const Layout& layout) { return GetParam().make(layout); }
};

}  // namespace monitorcontract
