// The cases of the monitor contract; each backend's test file instantiates them.
#include "tests/platform/monitors/contract.h"

#include <set>

#include "tests/platform/monitors/support.h"

namespace monitorcontract {

// Runs each case against whichever backend the BackendKind parameter builds, and compares what the
// calls return with the layout the backend was built from and with the level its hardware side
// holds. A case builds a backend, enumerates its displays, and mostly goes on to open their
// physical monitor records and read, set or destroy through the handles in them. Where backends
// may differ, the expected outcome is taken from the backend's own answers, such as
// refusesAboveMaximum. Positions tie the data together: display and monitor indexes mean the same
// in the layout, in the opened records and in a Place.
Layout desktop() {
  return {{{{"Laptop Panel", 0, 120, 400}}},
          {{{"DELL U2720Q", 0, 30, 100}, {"LG HDR 4K", 0, 60, 80}}}};
}

// Flattens the layout display by display, so desktop() gives {0,0}, {1,0}, {1,1}. The index in
// this list is also the index in storedLevels, which lets a case change expected[i] for places[i].
// A display without monitors adds nothing.
std::vector<Place> placesOf(const Layout& layout) {
  std::vector<Place> places;
  for (std::size_t d = 0; d < layout.size(); ++d)
    for (std::size_t p = 0; p < layout[d].physical.size(); ++p) places.push_back({d, p});
  return places;
}

// GoogleTest puts this into the test's name, so a kind's name must be unique within its
// instantiation and made of letters, digits and underscores.
std::string kindName(const testing::TestParamInfo<BackendKind>& info) { return info.param.name; }

namespace {

using platform::MonitorHandle;
using platform::PHYSICAL_MONITOR;
using testsupport::description;
using testsupport::enumerate;
using testsupport::physicalMonitors;

// A handle no backend hands out.
constexpr platform::PhysicalHandle kNeverOpened = 0x7FFF0000;

std::string where(Place place) {
  return "display " + std::to_string(place.display) + ", monitor " + std::to_string(place.physical);
}

// The records of every display monitor, opened as the brightness request opens them.
std::vector<std::vector<PHYSICAL_MONITOR>> openAll(Backend& backend, const Layout& layout) {
  std::vector<std::vector<PHYSICAL_MONITOR>> records;
  const std::vector<MonitorHandle> displays = enumerate(backend.monitors());
  EXPECT_EQ(displays.size(), layout.size());
  // Stops at the shorter of the two lists, so a backend that enumerates too many or too few
  // displays fails the expectation above without an index running past either end.
  for (std::size_t d = 0; d < displays.size() && d < layout.size(); ++d) {
    records.push_back(physicalMonitors(backend.monitors(), displays[d]));
    EXPECT_EQ(records.back().size(), layout[d].physical.size()) << "display " << d;
  }
  // The expectations above don't end the case, so the records are padded or cut to the layout's
  // shape. handleAt can then index any place of the layout even after a mismatch.
  records.resize(layout.size());
  for (std::size_t d = 0; d < layout.size(); ++d) records[d].resize(layout[d].physical.size());
  return records;
}

platform::PhysicalHandle handleAt(const std::vector<std::vector<PHYSICAL_MONITOR>>& records,
                                  Place place) {
  // No bounds check: the place must come from the layout that openAll was given.
  return records[place.display][place.physical].hPhysicalMonitor;
}

struct Range {
  int result;
  std::uint32_t minimum, current, maximum;
};

Range rangeOf(platform::Monitors& monitors, platform::PhysicalHandle handle) {
  // 7 is no minimum, current or maximum in the layouts used here, so a call that returns 1 without
  // writing its outputs shows up in the comparisons.
  Range range{0, 7, 7, 7};
  range.result =
      monitors.GetMonitorBrightness(handle, &range.minimum, &range.current, &range.maximum);
  return range;
}

// The levels every monitor holds, in the order of placesOf.
std::vector<std::uint32_t> storedLevels(Backend& backend, const Layout& layout) {
  std::vector<std::uint32_t> levels;
  // Goes through stored and not through GetMonitorBrightness, so a set is checked without relying
  // on the read call of the same interface.
  for (const Place place : placesOf(layout)) levels.push_back(backend.stored(place));
  return levels;
}

TEST_P(MonitorContractTest, EnumeratesEachDisplayMonitorOnceWithItsArea) {
  const auto backend = make(desktop());
  platform::Monitors& monitors = backend->monitors();
  struct Seen {
    std::vector<MonitorHandle> handles;
    bool areas = true;
  } seen;
  EXPECT_EQ(
      monitors.EnumDisplayMonitors(
          [](MonitorHandle monitor, platform::DcHandle, platform::MonitorRect* rect, void* datum) {
            auto* s = static_cast<Seen*>(datum);
            s->handles.push_back(monitor);
            // Once one rectangle is null or empty, areas stays false for the rest of the
            // enumeration.
            s->areas = s->areas && rect && rect->right > rect->left && rect->bottom > rect->top;
            return 1;
          },
          &seen),
      1);
  // Fatal, because the next lines index both handles.
  ASSERT_EQ(seen.handles.size(), 2u);
  EXPECT_NE(seen.handles[0], seen.handles[1]);
  EXPECT_TRUE(seen.areas);
  EXPECT_EQ(enumerate(monitors), seen.handles);  // the same handles the next time

  // A callback that returns 0 ends the enumeration.
  int calls = 0;
  monitors.EnumDisplayMonitors(
      [](MonitorHandle, platform::DcHandle, platform::MonitorRect*, void* datum) {
        ++*static_cast<int*>(datum);
        return 0;
      },
      &calls);
  EXPECT_EQ(calls, 1);
}

TEST_P(MonitorContractTest, CountsAndDescribesThePhysicalMonitorsOfEachDisplay) {
  const Layout layout = desktop();
  const auto backend = make(layout);
  platform::Monitors& monitors = backend->monitors();
  const std::vector<MonitorHandle> displays = enumerate(monitors);
  ASSERT_EQ(displays.size(), layout.size());
  std::set<platform::PhysicalHandle> handles;
  for (std::size_t d = 0; d < layout.size(); ++d) {
    SCOPED_TRACE("display " + std::to_string(d));
    // 99 matches no display's monitor count, so a query that succeeds without writing the count is
    // caught two lines down.
    std::uint32_t count = 99;
    ASSERT_EQ(monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(displays[d], &count), 1);
    ASSERT_EQ(count, layout[d].physical.size());
    std::vector<PHYSICAL_MONITOR> records(count);
    ASSERT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(displays[d], count, records.data()), 1);
    for (std::size_t p = 0; p < count; ++p) {
      EXPECT_EQ(description(records[p]), layout[d].physical[p].description);
      EXPECT_NE(records[p].hPhysicalMonitor, 0u);
      handles.insert(records[p].hPhysicalMonitor);
    }
  }
  // The set drops duplicates: one panel and two external monitors give 1 + 2 = 3 handles, and
  // fewer would mean that two monitors share one, even across displays.
  EXPECT_EQ(handles.size(), 3u) << "each physical monitor has a handle of its own";
}

TEST_P(MonitorContractTest, QueriesWithTheWrongCountOrAnUnknownDisplayFail) {
  const auto backend = make(desktop());
  platform::Monitors& monitors = backend->monitors();
  const std::vector<MonitorHandle> displays = enumerate(monitors);
  ASSERT_EQ(displays.size(), 2u);
  // Three slots, as many as the largest count asked for below, so the array is big enough for
  // every query here.
  PHYSICAL_MONITOR records[3]{};
  // The count must match exactly. The first display has one monitor, asked for as 2 and 0; the
  // second has two, asked for as 1 and 3, so both too few and too many are covered.
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(displays[0], 2, records), 0);
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(displays[0], 0, records), 0);
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(displays[1], 1, records), 0);
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(displays[1], 3, records), 0);

  // Larger than either handle and so equal to neither: 65537 and 65538, for example, give 132075.
  const MonitorHandle unknown = displays[0] + displays[1] + 1000;
  std::uint32_t count = 0;
  EXPECT_EQ(monitors.GetNumberOfPhysicalMonitorsFromHMONITOR(unknown, &count), 0);
  EXPECT_EQ(monitors.GetPhysicalMonitorsFromHMONITOR(unknown, 1, records), 0);
}

TEST_P(MonitorContractTest, ReadsTheRangeOfEachMonitor) {
  const Layout layout = desktop();
  const auto backend = make(layout);
  const auto records = openAll(*backend, layout);
  for (const Place place : placesOf(layout)) {
    SCOPED_TRACE(where(place));
    const PhysicalSetup& monitor = layout[place.display].physical[place.physical];
    const Range range = rangeOf(backend->monitors(), handleAt(records, place));
    EXPECT_EQ(range.result, 1);
    EXPECT_EQ(range.minimum, monitor.minimum);
    EXPECT_EQ(range.current, monitor.current);
    EXPECT_EQ(range.maximum, monitor.maximum);
  }
}

TEST_P(MonitorContractTest, SetStoresLevelsUpToTheMaximumOnlyAndOnlyOnItsMonitor) {
  const Layout layout = desktop();
  const std::vector<Place> places = placesOf(layout);
  for (std::size_t i = 0; i < places.size(); ++i) {
    const PhysicalSetup& monitor = layout[places[i].display].physical[places[i].physical];
    // A backend built just for this question and gone at the end of the statement, since the table
    // of cases needs the answer before any case has its own backend.
    const bool refusedAbove = make(layout)->refusesAboveMaximum(places[i]);
    // For the panel, whose maximum is 400, the levels are 0, 200, 400, 401 and 0xFFFFFFFF. Only
    // 401 depends on the backend; the last must be refused by all.
    const struct {
      std::uint32_t value;
      bool stored;
    } cases[] = {{0, true},
                 {monitor.maximum / 2, true},
                 {monitor.maximum, true},
                 {monitor.maximum + 1, !refusedAbove},
                 {0xFFFFFFFFu, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(where(places[i]) + ", level " + std::to_string(c.value));
      // A new backend for each level starts from the layout's levels again, so no case sees what
      // an earlier one set.
      const auto backend = make(layout);
      const auto records = openAll(*backend, layout);
      std::vector<std::uint32_t> expected = storedLevels(*backend, layout);
      EXPECT_EQ(backend->monitors().SetMonitorBrightness(handleAt(records, places[i]), c.value),
                c.stored ? 1 : 0);
      // The level kept can differ from the one sent: a backend that passes 401 on may have a
      // monitor that stays at 400.
      const std::uint32_t kept = backend->levelKept(places[i], c.value);
      if (c.stored) expected[i] = kept;
      // Comparing the levels of all monitors also catches a set that reached the wrong one, and a
      // refused set that changed something.
      EXPECT_EQ(storedLevels(*backend, layout), expected);
      if (c.stored) {
        EXPECT_EQ(rangeOf(backend->monitors(), handleAt(records, places[i])).current, kept);
      }
    }
  }
}

TEST_P(MonitorContractTest, MinimumAboveZeroIsReported) {
  const Layout layout = {{{{"Dimmable", 10, 50, 100}}}};
  // Asked of a backend built from desktop(), where every minimum is 0, because a backend that
  // can't report a minimum may have no way to build the layout above. The skip must therefore come
  // before make(layout).
  if (!make(desktop())->reportsMinimum()) GTEST_SKIP() << "every range starts at 0 here";
  const bool passedBelow = !make(layout)->refusesBelowMinimum();
  const struct {
    std::uint32_t value;
    bool stored;
  } cases[] = {{10, true}, {11, true}, {9, passedBelow}, {0, passedBelow}};
  // 10 and 11 lie on and just above the minimum and must be stored; 9 and 0 lie below it, and
  // either arrive unchanged or leave the level at 50.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto backend = make(layout);
    const auto records = openAll(*backend, layout);
    // An empty Place is display 0, monitor 0, the only one in this layout.
    const Range range = rangeOf(backend->monitors(), handleAt(records, {}));
    EXPECT_EQ(range.result, 1);
    EXPECT_EQ(range.minimum, 10u);
    EXPECT_EQ(range.current, 50u);
    EXPECT_EQ(backend->monitors().SetMonitorBrightness(handleAt(records, {}), c.value),
              c.stored ? 1 : 0);
    EXPECT_EQ(backend->stored({}), c.stored ? c.value : 50u);
  }
}

TEST_P(MonitorContractTest, DestroyedOrUnknownHandlesAreRefusedAndRecordsCanBeGotAgain) {
  const Layout layout = desktop();
  const auto backend = make(layout);
  platform::Monitors& monitors = backend->monitors();
  auto records = openAll(*backend, layout);
  const std::vector<std::uint32_t> before = storedLevels(*backend, layout);

  // The second display's two records go; the panel's stays open.
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(2, records[1].data()), 1);
  // Destroying the same records twice must fail, as their handles are no longer open.
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(2, records[1].data()), 0);
  for (const PHYSICAL_MONITOR& record : records[1]) {
    EXPECT_EQ(rangeOf(monitors, record.hPhysicalMonitor).result, 0);
    EXPECT_EQ(monitors.SetMonitorBrightness(record.hPhysicalMonitor, 10), 0);
  }
  EXPECT_EQ(rangeOf(monitors, kNeverOpened).result, 0);
  EXPECT_EQ(monitors.SetMonitorBrightness(kNeverOpened, 10), 0);
  PHYSICAL_MONITOR never{};
  never.hPhysicalMonitor = kNeverOpened;
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, &never), 0);
  // None of the refused sets may have reached a monitor. They sent 10, which differs from the
  // starting levels 120, 30 and 60, so a leak would show.
  EXPECT_EQ(storedLevels(*backend, layout), before);
  EXPECT_EQ(rangeOf(monitors, handleAt(records, {0, 0})).result, 1);

  // The display's records, got again, work again.
  records[1] = physicalMonitors(monitors, enumerate(monitors).at(1));
  // Fatal, because the second record is used next.
  ASSERT_EQ(records[1].size(), 2u);
  EXPECT_EQ(monitors.SetMonitorBrightness(records[1][1].hPhysicalMonitor, 20), 1);
  EXPECT_EQ(backend->stored({1, 1}), 20u);
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(2, records[1].data()), 1);
  EXPECT_EQ(monitors.DestroyPhysicalMonitors(1, records[0].data()), 1);
}

TEST_P(MonitorContractTest, RangeThatCantBeReadFailsAndTheSetIsTheBackendsChoice) {
  const Layout healthy = desktop();
  const std::vector<Place> places = placesOf(healthy);
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(where(places[i]));
    // A fresh copy each time, so exactly one monitor fails to give its range while the others stay
    // readable.
    Layout layout = healthy;
    layout[places[i].display].physical[places[i].physical].rangeFails = true;
    const auto backend = make(layout);
    const auto records = openAll(*backend, layout);
    std::vector<std::uint32_t> expected = storedLevels(*backend, layout);
    EXPECT_EQ(rangeOf(backend->monitors(), handleAt(records, places[i])).result, 0);
    // Two answers are kept apart: setsWithoutRange decides what the call returns,
    // takesLevelWithoutRange whether the level arrives. A set may thus return 1 and still leave
    // the old level.
    const bool stored = backend->setsWithoutRange();
    EXPECT_EQ(backend->monitors().SetMonitorBrightness(handleAt(records, places[i]), 50),
              stored ? 1 : 0);
    if (stored && backend->takesLevelWithoutRange(places[i])) expected[i] = 50;
    EXPECT_EQ(storedLevels(*backend, layout), expected);
  }
}

}  // namespace

}  // namespace monitorcontract
