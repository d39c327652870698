/*
 * Checks how a Library picks the first name that loads, fills typed function pointers and words
 * its stderr lines. Each test builds a Library from a prefix and candidate names, then calls open,
 * find, bind or bindIfPresent, any of which loads the library itself if it comes first. Stderr is
 * captured around the calls and compared as whole text, so a missing line and a repeated one both
 * fail. Paths under /nonexistent are the names that cannot load.
 */
#include "platform/os/library.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::os {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Add = int(int, int);
using Name = const char*();

// Non-null start values for the slots: a slot that is null after a failed bind must have been
// cleared by it, not left as it began.
int notBound(int, int) { return -1; }
const char* notBoundName() { return "not bound"; }

// This is glibc's own wording for a file that is not there, so the expected lines hold only with
// that C library.
std::string noSuchFile(const std::string& path) {
  return path + ": cannot open shared object file: No such file or directory";
}

TEST(Library, BindsAndCallsTheFunctionsOfTheFirstNameThatLoads) {
  // The first name fails, yet the captured text must be empty: a failed candidate is silent when a
  // later one loads.
  Library library("test", {"/nonexistent/libmissing.so", SOLMIRA_OS_TEST_LIBRARY});
  Add* add = nullptr;
  Name* name = nullptr;
  CaptureStderr();
  // bind opens the library itself.
  const bool bound =
      library.bind({symbol(add, "solmira_os_test_add"), symbol(name, "solmira_os_test_name")});
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(bound);
  EXPECT_TRUE(library.open());
  EXPECT_STREQ(library.loadedName(), SOLMIRA_OS_TEST_LIBRARY);
  // Fatal, because the next lines call through both pointers.
  ASSERT_TRUE(add && name);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_STREQ(name(), "test library");
}

TEST(Library, AMissingSymbolLeavesEverySlotNullAndNamesAllTheMissing) {
  Library library("test", {SOLMIRA_OS_TEST_LIBRARY});
  Add* add = notBound;
  Add* missing = notBound;
  Name* name = notBoundName;
  Name* alsoMissing = notBoundName;
  CaptureStderr();
  const bool bound =
      library.bind({symbol(add, "solmira_os_test_add"), symbol(missing, "solmira_os_test_sub"),
                    symbol(name, "solmira_os_test_name"), symbol(alsoMissing, "solmira_os_nope")});
  // The missing names come in the order of the slots, on one line for the whole bind.
  EXPECT_EQ(GetCapturedStderr(), std::string("test: ") + SOLMIRA_OS_TEST_LIBRARY +
                                     " lacks solmira_os_test_sub, solmira_os_nope\n");
  EXPECT_FALSE(bound);
  // This symbol exists, but two others did not, so its slot is cleared as well; a caller never
  // sees a half-bound set.
  EXPECT_EQ(add, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(alsoMissing, nullptr);
  // The library itself stays open: a later bind of what it has succeeds.
  EXPECT_TRUE(library.bind({symbol(add, "solmira_os_test_add")}));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(1, 1), 2);
}

TEST(Library, FindGivesAFunctionOrNullAndReportsOnlyTheLoad) {
  Library library("test", {SOLMIRA_OS_TEST_LIBRARY});
  CaptureStderr();
  // find opens the library itself; a function it lacks is no failure worth a line.
  EXPECT_EQ(library.find("solmira_os_test_sub"), nullptr);
  void* address = library.find("solmira_os_test_add");
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_NE(address, nullptr);
  // find returns an untyped address, so the cast must name the function's real signature; nothing
  // checks it, unlike with symbol.
  EXPECT_EQ(reinterpret_cast<Add*>(address)(4, 5), 9);

  Library absent("window", {"/nonexistent/libglfw.so.3"});
  CaptureStderr();
  EXPECT_EQ(absent.find("solmira_os_test_add"), nullptr);
  // The second call fails like the first, but the expected text holds the line once.
  EXPECT_EQ(absent.find("solmira_os_test_add"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "window: cannot load /nonexistent/libglfw.so.3: " +
                                     noSuchFile("/nonexistent/libglfw.so.3") + "\n");
}

TEST(Library, WhenNoNameLoadsOneLineListsThemWithTheLastReason) {
  struct Case {
    std::vector<const char*> names;
    std::string line;
  };
  // With several names only the last one's reason is kept: a, b and c all fail, and the line ends
  // with the error for c.
  const std::vector<Case> cases = {
      {{"/nonexistent/a.so"},
       "v4l2: cannot load /nonexistent/a.so: " + noSuchFile("/nonexistent/a.so") + "\n"},
      {{"/nonexistent/a.so", "/nonexistent/b.so"},
       "v4l2: cannot load /nonexistent/a.so or /nonexistent/b.so: " +
           noSuchFile("/nonexistent/b.so") + "\n"},
      {{"/nonexistent/a.so", "/nonexistent/b.so", "/nonexistent/c.so"},
       "v4l2: cannot load /nonexistent/a.so, /nonexistent/b.so or /nonexistent/c.so: " +
           noSuchFile("/nonexistent/c.so") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Constructed by hand: the constructor takes an initializer list.
    Library library = [&]() -> Library {
      // Each return yields a prvalue, so the Library is built in place and needs no copy or move.
      if (c.names.size() == 1) return Library("v4l2", {c.names[0]});
      if (c.names.size() == 2) return Library("v4l2", {c.names[0], c.names[1]});
      return Library("v4l2", {c.names[0], c.names[1], c.names[2]});
    }();
    CaptureStderr();
    EXPECT_FALSE(library.open());
    EXPECT_FALSE(library.open());  // the second call reports nothing again
    EXPECT_EQ(GetCapturedStderr(), c.line);
    EXPECT_EQ(library.loadedName(), nullptr);
  }
}

TEST(Library, BindIfPresentBindsAllOrNoneAndWritesNothing) {
  // The names as a list built at run time.
  Library library("test", std::vector<std::string>{"/nonexistent/a.so", SOLMIRA_OS_TEST_LIBRARY});
  Add* add = notBound;
  Name* missing = notBoundName;
  CaptureStderr();
  EXPECT_FALSE(library.bindIfPresent(
      {symbol(add, "solmira_os_test_add"), symbol(missing, "solmira_os_nope")}));
  // The library has this function, but the other slot's name is missing, so both end up null.
  EXPECT_EQ(add, nullptr);
  EXPECT_EQ(missing, nullptr);
  Name* name = nullptr;
  // The failed attempt does not spoil the library: the same slot can be bound again.
  EXPECT_TRUE(library.bindIfPresent(
      {symbol(add, "solmira_os_test_add"), symbol(name, "solmira_os_test_name")}));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_STREQ(library.loadedName(), SOLMIRA_OS_TEST_LIBRARY);
  ASSERT_TRUE(add && name);
  EXPECT_EQ(add(2, 2), 4);
}

TEST(Library, BindOnALibraryThatDidNotLoadNullsTheSlotsAndReportsOnlyTheLoad) {
  Library library("ddcutil", {"/nonexistent/libddcutil.so.5"});
  Add* add = notBound;
  CaptureStderr();
  EXPECT_FALSE(library.bind({symbol(add, "solmira_os_test_add")}));
  EXPECT_FALSE(library.bind({symbol(add, "solmira_os_test_add")}));
  EXPECT_EQ(GetCapturedStderr(), "ddcutil: cannot load /nonexistent/libddcutil.so.5: " +
                                     noSuchFile("/nonexistent/libddcutil.so.5") + "\n");
  EXPECT_EQ(add, nullptr);
}

TEST(Library, ThreadsOpeningAtOnceLoadOnceAndReportOnce) {
  // One name that loads and one that does not, so both outcomes of the race are covered.
  for (const char* name : {SOLMIRA_OS_TEST_LIBRARY, "/nonexistent/a.so"}) {
    SCOPED_TRACE(name);
    Library library("window", {name});
    const bool loads = name == std::string(SOLMIRA_OS_TEST_LIBRARY);
    CaptureStderr();
    std::vector<std::thread> threads;
    // char rather than bool: vector<bool> packs its elements into shared words, and threads
    // writing neighbouring ones would race.
    std::vector<char> results(8);
    // The capture refers to the vector's element, not to the loop variable, so it stays valid
    // after the iteration; the vector must not be resized while the threads run.
    for (char& result : results) threads.emplace_back([&] { result = library.open(); });
    // All threads must have ended before the captured text and the results are read.
    for (std::thread& t : threads) t.join();
    const std::string err = GetCapturedStderr();
    for (char result : results) EXPECT_EQ(result, loads);
    EXPECT_EQ(err, loads ? ""
                         : "window: cannot load /nonexistent/a.so: " +
                               noSuchFile("/nonexistent/a.so") + "\n");
  }
}

}  // namespace
}  // namespace platform::os
