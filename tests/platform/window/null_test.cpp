// The null window against the windowing layer's contract, the same one the GLFW backend
// meets in a real X server (window_test.py): callbacks at registration and otherwise only
// in the poll, key codes as fed, sticky keys, wheel totals, minimise, resize, close, the
// title and the clock; and what a test reads back.
#include "platform/window/null.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.h"

namespace window = platform::window;
namespace null = platform::window::null;

namespace {

// Every recorded callback in order of arrival, shared by the free functions below and the fixture.
// TearDown empties it, so each test starts with an empty log.
std::vector<std::string> g_calls;

// Codes are logged in decimal, so a press of 'W' reads "key 87 1" and its release "key 87 0".
void keyfun(int key, int action) {
  g_calls.push_back("key " + std::to_string(key) + " " + std::to_string(action));
}
void wheelfun(int position) { g_calls.push_back("wheel " + std::to_string(position)); }
void sizefun(int width, int height) {
  g_calls.push_back("size " + std::to_string(width) + " " + std::to_string(height));
}

// Tests act on two sides of the same window: window:: is what the program calls, null:: plays the
// user and the display and reads results back. That state outlives a single test, so TearDown has
// to undo whatever a test may have changed.
class NullWindowTest : public testing::Test {
 protected:
  // Opens a window as the sensor loop does, its callbacks registered.
  void open(int width = 160, int height = 120) {
    // A failed ASSERT leaves only open(), not the test that called it. The order matters: a window
    // needs init, and callbacks registered without a window are ignored.
    ASSERT_EQ(window::init(), 1);
    ASSERT_EQ(window::openWindow(width, height, 24, 24, 24, 24, 24, 24, window::kWindow), 1);
    window::setKeyCallback(keyfun);
    window::setMouseWheelCallback(wheelfun);
    window::setWindowSizeCallback(sizefun);
    window::enable(window::kStickyKeys);
    window::disable(window::kAutoPollEvents);
  }
  // With start taken after open(), the result leaves out the two reports made at registration.
  std::vector<std::string> callsSince(std::size_t start) {
    return {g_calls.begin() + static_cast<long>(start), g_calls.end()};
  }
  // The poll hook may hold references to locals of a test that has ended, so it must not reach the
  // next test's polls. A held clock or an absent display would likewise carry over into later
  // tests.
  void TearDown() override {
    window::terminate();
    null::setPollHook(nullptr);
    null::runTime();
    null::setDisplayAvailable(true);
    g_calls.clear();
  }
};

TEST_F(NullWindowTest, RegistrationReportsWheelAndSizeAtOnce) {
  open();
  // The wheel comes first because open() registers it first; registering the key callback reports
  // nothing.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"wheel 0", "size 160 120"}));
  EXPECT_TRUE(null::isOpen());
  EXPECT_EQ(null::title(), "GLFW Window");
  EXPECT_EQ(window::getWindowParam(window::kOpened), 1);
  EXPECT_EQ(window::getWindowParam(window::kIconified), 0);
  EXPECT_EQ(window::getWindowParam(window::kActive), 1);
  std::vector<int> bits;
  // Relies on the six bit parameters being numbered consecutively. open() asks for 24 everywhere,
  // yet only depth reports 24 and the others 8.
  for (int param = window::kRedBits; param <= window::kStencilBits; ++param)
    bits.push_back(window::getWindowParam(param));
  EXPECT_EQ(bits, (std::vector<int>{8, 8, 8, 8, 24, 8}));
}

TEST_F(NullWindowTest, OpensOneWindowOnlyAfterInitAndOnlyWindowed) {
  EXPECT_EQ(window::openWindow(160, 120, 8, 8, 8, 0, 0, 0, window::kWindow), 0) << "before init";
  window::setMouseWheelCallback(wheelfun);
  window::setWindowSizeCallback(sizefun);
  EXPECT_TRUE(g_calls.empty()) << "no window, nothing registered";
  ASSERT_EQ(window::init(), 1);
  EXPECT_EQ(window::openWindow(160, 120, 8, 8, 8, 0, 0, 0, window::kWindow + 1), 0);
  ASSERT_EQ(window::openWindow(160, 120, 8, 8, 8, 0, 0, 0, window::kWindow), 1);
  EXPECT_EQ(window::openWindow(160, 120, 8, 8, 8, 0, 0, 0, window::kWindow), 0) << "a second";
  EXPECT_EQ(window::getWindowParam(window::kAlphaBits), 0) << "none asked";

  // A side of 0 takes the other at 4:3; none at all is 640 x 480.
  struct Case {
    int width, height, wantWidth, wantHeight;
  } cases[] = {{0, 0, 640, 480}, {0, 300, 400, 300}, {200, 0, 200, 150}, {-1, 90, 120, 90}};
  // 300 high gives 300 * 4 / 3 = 400 wide, and 200 wide gives 200 * 3 / 4 = 150 high. A negative
  // side counts as 0, so -1 x 90 becomes 120 x 90.
  for (const Case& c : cases) {
    // A second window is refused while one is open, so each case ends the library and starts it
    // again.
    window::terminate();
    ASSERT_EQ(window::init(), 1);
    ASSERT_EQ(window::openWindow(c.width, c.height, 0, 0, 0, 0, 0, 0, window::kWindow), 1);
    int width = -1, height = -1;
    window::getWindowSize(&width, &height);
    EXPECT_EQ(width, c.wantWidth) << c.width << " x " << c.height;
    EXPECT_EQ(height, c.wantHeight) << c.width << " x " << c.height;
  }
}

TEST_F(NullWindowTest, AHiddenWindowIsOpenWithItsCallbacksAndTheHintIsForOneWindowOnly) {
  // Set before open() calls init, so the hint has to survive init.
  window::openWindowHint(window::kVisible, 0);
  open();
  EXPECT_FALSE(null::isVisible());
  EXPECT_EQ(window::getWindowParam(window::kVisible), 0);
  EXPECT_EQ(window::getWindowParam(window::kActive), 0);
  EXPECT_EQ(window::getWindowParam(window::kOpened), 1);
  EXPECT_EQ(window::getWindowParam(window::kIconified), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"wheel 0", "size 160 120"}));
  window::setStatusText("Solmira: brightness 50 %");
  EXPECT_EQ(null::statusText(), "Solmira: brightness 50 %");
  // Showing and hiding take effect at once, unlike fed events: no poll comes between this call and
  // the queries.
  null::setVisible(true);
  EXPECT_EQ(window::getWindowParam(window::kVisible), 1);
  EXPECT_EQ(window::getWindowParam(window::kActive), 1);
  null::setVisible(false);
  EXPECT_EQ(window::getWindowParam(window::kVisible), 0);
  window::terminate();

  // The next window opens shown again, also after a hint for a window that did not open.
  window::openWindowHint(window::kVisible, 0);
  // The failed attempt must still use up the hint, or the window opened next would be hidden.
  EXPECT_EQ(window::openWindow(160, 120, 0, 0, 0, 0, 0, 0, window::kWindow), 0);  // no init
  open();
  EXPECT_TRUE(null::isVisible());
  EXPECT_EQ(null::statusText(), "");
}

TEST_F(NullWindowTest, WithoutADisplayNothingOpens) {
  null::setDisplayAvailable(false);
  // The failure shows at init already, and the open that follows is refused as it would be without
  // init.
  EXPECT_EQ(window::init(), 0);
  EXPECT_EQ(window::openWindow(160, 120, 8, 8, 8, 0, 0, 0, window::kWindow), 0);
  EXPECT_FALSE(null::isOpen());
  EXPECT_EQ(window::getWindowParam(window::kOpened), 0);
}

TEST_F(NullWindowTest, EventsWaitForThePoll) {
  open();
  const std::size_t start = g_calls.size();
  null::pressKey('W');
  null::releaseKey('W');
  null::scrollWheel(1);
  window::swapBuffers();  // not auto-polling
  // Sticky keys are on, so a press already delivered would show here even though the key was
  // released again. kRelease therefore proves that the events are still queued.
  EXPECT_EQ(window::getKey('W'), window::kRelease);
  EXPECT_TRUE(callsSince(start).empty());
  window::pollEvents();
  EXPECT_EQ(callsSince(start), (std::vector<std::string>{"key 87 1", "key 87 0", "wheel 1"}));
  // With automatic polling a buffer swap polls too.
  window::enable(window::kAutoPollEvents);
  null::pressKey('E');
  window::swapBuffers();
  EXPECT_EQ(g_calls.back(), "key 69 1");
  // Both swaps count, but only the second one polled; with the explicit pollEvents that makes two
  // polls.
  EXPECT_EQ(null::swapCount(), 2);
  EXPECT_EQ(null::pollCount(), 2);
}

TEST_F(NullWindowTest, PollHookFeedsThatPollWithItsNumber) {
  open();
  std::vector<long> polls;
  // The hook runs before its poll delivers events, so a key pressed inside it arrives in that same
  // poll. It stays installed across terminate, which is why it sees the second window's first poll
  // as number 1.
  null::setPollHook([&](long poll) {
    polls.push_back(poll);
    if (poll == 2) null::pressKey(window::kKeyEsc);
  });
  window::pollEvents();
  EXPECT_EQ(window::getKey(window::kKeyEsc), window::kRelease);
  window::pollEvents();
  EXPECT_EQ(window::getKey(window::kKeyEsc), window::kPress) << "delivered by poll 2";
  EXPECT_EQ(polls, (std::vector<long>{1, 2}));
  // Counted from each window's opening.
  window::terminate();
  open();
  window::pollEvents();
  EXPECT_EQ(polls.back(), 1);
}

TEST_F(NullWindowTest, KeysArePressesAndReleasesOnlyWithStickyKeys) {
  open();
  const std::size_t start = g_calls.size();
  null::pressKey('A');
  null::pressKey('A');    // held: the repeat is no new press
  null::releaseKey('B');  // never pressed
  window::pollEvents();
  EXPECT_EQ(window::getKey('A'), window::kPress);
  EXPECT_EQ(window::getKey('A'), window::kPress) << "down at every query";
  null::releaseKey('A');
  window::pollEvents();
  EXPECT_EQ(callsSince(start), (std::vector<std::string>{"key 65 1", "key 65 0"}));
  // The two queries made while the key was down did not use up the sticky report; the first query
  // after the release does.
  EXPECT_EQ(window::getKey('A'), window::kPress) << "a released press is reported once";
  EXPECT_EQ(window::getKey('A'), window::kRelease);

  window::disable(window::kStickyKeys);
  null::pressKey(window::kKeyEsc);
  null::releaseKey(window::kKeyEsc);
  window::pollEvents();
  EXPECT_EQ(window::getKey(window::kKeyEsc), window::kRelease) << "missed without sticky keys";

  // A new window starts without sticky keys, every key up.
  window::enable(window::kStickyKeys);
  null::pressKey('Z');
  window::pollEvents();
  window::terminate();
  ASSERT_EQ(window::init(), 1);
  // Opened directly, because open() would turn sticky keys on and hide that a new window starts
  // without them.
  ASSERT_EQ(window::openWindow(160, 120, 8, 8, 8, 0, 0, 0, window::kWindow), 1);
  EXPECT_EQ(window::getKey('Z'), window::kRelease);
  null::pressKey('Y');
  null::releaseKey('Y');
  window::pollEvents();
  EXPECT_EQ(window::getKey('Y'), window::kRelease);
}

TEST_F(NullWindowTest, WheelPositionsAreRunningTotals) {
  open();
  const std::size_t start = g_calls.size();
  // The remainder is kept apart from the position: from -1, adding 0.5 and 0.25 leaves -1, and the
  // last 0.25 completes a notch and gives 0. Each scroll calls back, even when the position stays
  // the same.
  for (double notches : {1.0, 1.0, 1.0, -1.0, -1.0, -1.0, -1.0, 0.5, 0.25, 0.25}) {
    null::scrollWheel(notches);
    window::pollEvents();
  }
  EXPECT_EQ(callsSince(start),
            (std::vector<std::string>{"wheel 1", "wheel 2", "wheel 3", "wheel 2", "wheel 1",
                                      "wheel 0", "wheel -1", "wheel -1", "wheel -1", "wheel 0"}));
  // A new registration reports the position at once.
  window::setMouseWheelCallback(wheelfun);
  EXPECT_EQ(g_calls.back(), "wheel 0");
}

TEST_F(NullWindowTest, MinimiseRestoreResize) {
  open();
  const std::size_t start = g_calls.size();
  null::iconify();
  window::pollEvents();
  EXPECT_EQ(window::getWindowParam(window::kIconified), 1);
  EXPECT_EQ(window::getWindowParam(window::kActive), 0);
  int width = -1, height = -1;
  // The program sees 0 x 0 while the window is minimised, whereas null::windowSize still gives the
  // size the window will have when restored.
  window::getWindowSize(&width, &height);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  // Resized while minimised: seen at the restore.
  null::resize(300, 200);
  null::iconify();  // again: no change
  window::pollEvents();
  null::windowSize(&width, &height);
  EXPECT_EQ(width, 300) << "the window keeps its size";
  null::restore();
  window::pollEvents();
  EXPECT_EQ(window::getWindowParam(window::kIconified), 0);
  null::resize(320, 240);
  null::resize(320, 240);
  window::pollEvents();
  window::getWindowSize(&width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  // Five changes that could alter the size give three reports: the minimise, the restore with the
  // size set meanwhile, and one for the two equal resizes. The second iconify is silent.
  EXPECT_EQ(callsSince(start),
            (std::vector<std::string>{"size 0 0", "size 300 200", "size 320 240"}));
}

TEST_F(NullWindowTest, CloseRequestClearsOpenedAndTheWindowStaysUntilLetGo) {
  open();
  null::requestClose();
  EXPECT_EQ(window::getWindowParam(window::kOpened), 1) << "before the poll";
  window::pollEvents();
  // A close request only clears kOpened, and only at the poll. The window itself lasts until
  // terminate, so the program can finish its work first.
  EXPECT_EQ(window::getWindowParam(window::kOpened), 0);
  EXPECT_TRUE(null::isOpen());
  window::terminate();
  EXPECT_FALSE(null::isOpen());
}

TEST_F(NullWindowTest, TitleAndCountsStayReadableAfterTerminate) {
  open();
  window::setWindowTitle("Solmira (2.0 FPS); 17");
  window::swapBuffers();
  window::pollEvents();
  window::terminate();
  // The null:: side keeps the last window's title, counts and size for a test to read after the
  // program has shut down. They start afresh when the next window opens.
  EXPECT_EQ(null::title(), "Solmira (2.0 FPS); 17");
  EXPECT_EQ(null::swapCount(), 1);
  EXPECT_EQ(null::pollCount(), 1);
  int width = 0, height = 0;
  null::windowSize(&width, &height);
  EXPECT_EQ(width, 160);
  // The library forgot the callbacks and the window: feeding is dropped, queries answer 0.
  const std::size_t start = g_calls.size();
  null::scrollWheel(1);
  window::pollEvents();
  window::getWindowSize(&width, &height);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(window::getWindowParam(window::kOpened), 0);
  ASSERT_EQ(window::init(), 1);
  ASSERT_EQ(window::openWindow(160, 120, 8, 8, 8, 0, 0, 0, window::kWindow), 1);
  EXPECT_EQ(null::title(), "GLFW Window");
  EXPECT_EQ(null::swapCount(), 0);
  null::pressKey('A');
  window::pollEvents();
  // The new window has no callbacks, since terminate dropped the old ones and this test did not
  // register them again. The key press is therefore delivered without a log entry.
  EXPECT_TRUE(callsSince(start).empty());
}

TEST_F(NullWindowTest, CallbackEndingTheLibraryDropsTheRestOfTheBatch) {
  open();
  // Replaces keyfun, so it calls that function itself to keep the log. Ending the library here
  // happens in the middle of pollEvents, which must then stop: B and the wheel step are still to
  // come in that batch.
  window::setKeyCallback([](int key, int action) {
    keyfun(key, action);
    window::terminate();
  });
  const std::size_t start = g_calls.size();
  null::pressKey('A');
  null::pressKey('B');
  null::scrollWheel(1);
  window::pollEvents();
  EXPECT_EQ(callsSince(start), (std::vector<std::string>{"key 65 1"}));
  EXPECT_FALSE(null::isOpen());
}

TEST_F(NullWindowTest, ClockRunsFromInitOrStandsWhereHeld) {
  EXPECT_EQ(window::getTime(), 0.0) << "before init";
  ASSERT_EQ(window::init(), 1);
  const double first = window::getTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double second = window::getTime();
  // sleep_for waits at least the time given, so the difference has a firm lower bound.
  EXPECT_GE(second - first, 0.05);
  EXPECT_LT(first, 0.05);
  null::holdTime(7.25);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(window::getTime(), 7.25);
  null::runTime();
  const double after = window::getTime();
  // Once released, the clock goes on from the held 7.25 and does not fall back to the short real
  // time since init.
  EXPECT_GE(after, 7.25);
  EXPECT_LT(after, 7.5);
}

}  // namespace
