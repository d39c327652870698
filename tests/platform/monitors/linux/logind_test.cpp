// The panel's brightness file is not writable for the user: the backend sets it through
// logind. A private D-Bus daemon and a fake org.freedesktop.login1 stand in for the
// system bus and systemd-logind. Runs as a non-root user, since root can write any file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/monitors/linux/backend.h"
#include "tests/platform/monitors/linux/fake_sysfs.h"
#include "tests/platform/monitors/support.h"

extern char** environ;

namespace {

using testsupport::enumerate;
using testsupport::FakeBacklight;
using testsupport::FakeConnector;
using testsupport::FakeSysfs;
using testsupport::linesStartingWith;
using testsupport::physicalMonitors;

// dbus-daemon on a socket in a folder of its own, for this test only.
class PrivateBus {
 public:
  // Every early return leaves m_address empty, which LogindTest::SetUp reads as a bus that did not
  // start. The destructor still removes or stops whatever had been created by then.
  PrivateBus() {
    // mkdtemp overwrites the X's in place, hence a writable string. m_dir is set only on success,
    // so the destructor never removes a folder that was not made here.
    std::string dir = (std::filesystem::temp_directory_path() / "solmira-bus-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;
    m_dir = dir;
    const std::string config = m_dir + "/bus.conf";
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before the daemon is spawned to read it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                             "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <listen>unix:path="
                          << m_dir
                          << "/socket</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the daemon. Only the copy that dup2 makes as
    // descriptor 3 survives the exec, and --print-address=3 names that one.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    // argv points into this string, so it has to live until posix_spawnp returns.
    const std::string configArg = "--config-file=" + config;
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=3"), nullptr};
    const int rc = posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
      m_pid = -1;
      ::close(pipeFds[0]);
      return;
    }
    // The daemon prints its address once it listens.
    pollfd p{pipeFds[0], POLLIN, 0};
    char buffer[512];
    std::size_t used = 0;
    // The address may come in pieces, so the text so far is searched after each read. The parent
    // has closed its write end, so a daemon that exits early ends the loop with a read of 0
    // instead of a full wait. The 20 seconds bound each poll, not the whole loop. A full buffer
    // asks for 0 bytes, which also reads as 0 and ends it.
    while (m_address.empty() && ::poll(&p, 1, 20000) > 0) {
      const ssize_t n = ::read(pipeFds[0], buffer + used, sizeof buffer - 1 - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      const std::string text(buffer, used);
      if (const std::size_t end = text.find('\n'); end != std::string::npos)
        m_address = text.substr(0, end);
    }
    ::close(pipeFds[0]);
  }
  ~PrivateBus() {
    // The check matters: kill with pid -1 would signal every process this user may signal. Waiting
    // for the daemon reaps it and makes sure it is gone before its folder is.
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }

  const std::string& address() const { return m_address; }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  std::string m_address;
};

// One request as it came over the bus. The defaulted comparison lets a test check the whole list
// of calls at once.
struct SetBrightnessCall {
  std::string path, subsystem, name;
  std::uint32_t value;
  bool operator==(const SetBrightnessCall&) const = default;
};

// org.freedesktop.login1 with the Session.SetBrightness of systemd-logind: it checks the
// subsystem and the device, writes the level with the privilege the caller lacks, and
// answers; or, when told to, refuses as logind refuses a caller who is not the session's
// owner.
class FakeLogind {
 public:
  // Each step runs only if the ones before it succeeded, so r keeps the first error and ready()
  // reports it. The name is requested synchronously: once ready() is true, a backend's call to
  // org.freedesktop.login1 finds an owner.
  FakeLogind(const std::string& address, FakeSysfs& tree, bool refuse)
      : m_tree(tree), m_refuse(refuse) {
    int r = sd_bus_new(&m_bus);
    if (r >= 0) r = sd_bus_set_address(m_bus, address.c_str());
    // A bus client says Hello to the daemon on start and gets its unique name, without which it
    // could not request a well-known one.
    if (r >= 0) r = sd_bus_set_bus_client(m_bus, 1);
    if (r >= 0) r = sd_bus_start(m_bus);
    if (r >= 0) r = sd_bus_request_name(m_bus, "org.freedesktop.login1", 0);
    // A fallback serves every object path below the prefix, so handle() gets the call for
    // session/auto or any other session and can record which one was used.
    if (r >= 0)
      r = sd_bus_add_fallback(m_bus, nullptr, "/org/freedesktop/login1/session",
                              &FakeLogind::handle, this);
    m_ready = r >= 0;
    // Started last: from here until the join the connection belongs to the serving thread alone,
    // as an sd-bus connection must not be used by two threads at once.
    if (m_ready) m_thread = std::thread([this] { serve(); });
  }
  // The order counts: the flag ends serve(), the join waits for it, at most about 50 ms when idle,
  // and only then is the connection flushed and freed. After a failed setup there is no thread to
  // join, and a null bus is accepted.
  ~FakeLogind() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    sd_bus_flush_close_unref(m_bus);
  }

  bool ready() const { return m_ready; }
  // Returns a copy made under the lock, so the caller can compare it while the serving thread goes
  // on.
  std::vector<SetBrightnessCall> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  void serve() {
    while (!m_stop) {
      // A positive result means that something was processed and more may be queued, so the loop
      // calls again at once. Only 0 leads to the wait.
      const int r = sd_bus_process(m_bus, nullptr);
      if (r < 0) return;
      if (r == 0) sd_bus_wait(m_bus, 50'000);  // wakes for a message, or to look at m_stop
    }
  }

  static int handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    // Returning 0 leaves the message unhandled, and sd-bus goes on to answer it itself.
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.login1.Session", "SetBrightness"))
      return 0;
    const char* subsystem = nullptr;
    const char* name = nullptr;
    std::uint32_t value = 0;
    // The two strings point into the message and are valid only as long as it is; the recorded
    // call holds copies.
    if (sd_bus_message_read(m, "ssu", &subsystem, &name, &value) < 0)
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Bad arguments");
    {
      // Recorded before any check, so that a refused call is counted too. The braces release the
      // lock before the file work and the reply.
      std::lock_guard lock(self->m_mutex);
      self->m_calls.push_back({sd_bus_message_get_path(m), subsystem, name, value});
    }
    if (self->m_refuse)
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Not session owner");
    if (std::string(subsystem) != "backlight" && std::string(subsystem) != "leds")
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Invalid subsystem");
    const std::string file = std::string("class/") + subsystem + "/" + name + "/brightness";
    // A name with a slash is turned down before the file system is asked, so it can't add folders
    // to the path.
    if (std::string(name).find('/') != std::string::npos ||
        !std::filesystem::exists(self->m_tree.root() + "/" + file))
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "No such device");
    // The file is made writable only for this write and then read-only again, so a later direct
    // write is refused as before. The stream closes within its statement and the reply goes out
    // last: a caller that has its answer finds the new level in the file.
    self->m_tree.chmod(file, 0644);
    std::ofstream(self->m_tree.root() + "/" + file) << value << "\n";
    self->m_tree.chmod(file, 0444);
    return sd_bus_reply_method_return(m, "");
  }

  // Not owned, and written to from the serving thread, so the tree must outlive this object. The
  // tests keep it in the fixture and the FakeLogind in the test body.
  FakeSysfs& m_tree;
  bool m_refuse;
  sd_bus* m_bus = nullptr;
  bool m_ready = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<SetBrightnessCall> m_calls;
};

class LogindTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so neither root nor a missing daemon leads to
    // misleading results further on.
    ASSERT_NE(::geteuid(), 0u) << "run as a non-root user: root can write a read-only file";
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    tree.add(FakeConnector{.directory = "card0-eDP-1"});
    tree.add(FakeBacklight{
        .name = "intel_backlight", .connector = "card0-eDP-1", .max = 1000, .brightness = 300});
  }

  platform::LinuxMonitorsConfig config(const std::string& busAddress) {
    return {tree.root(), {SOLMIRA_TEST_DDCUTIL_DOUBLE}, busAddress};
  }

  // Sets the panel through a fresh backend and returns the result.
  int setPanel(const std::string& busAddress, std::uint32_t value) {
    // The record's handle belongs to this backend, so the set is made while it is alive. A missing
    // record gives -1, which matches neither success (1) nor failure (0).
    platform::LinuxMonitors monitors(config(busAddress));
    const auto records = physicalMonitors(monitors, enumerate(monitors).at(0));
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? -1 : monitors.SetMonitorBrightness(records[0].hPhysicalMonitor, value);
  }

  // The failure lines of logind and sysfs that setting the panel writes.
  std::vector<std::string> reasonsOfSet(const std::string& busAddress, std::uint32_t value,
                                        int expectedResult) {
    // Lines are grouped by prefix, logind's first, whatever order they were written in. Anything
    // else on standard error is dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(setPanel(busAddress, value), expectedResult);
    const std::string text = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = linesStartingWith(text, "logind: ");
    for (const std::string& line : linesStartingWith(text, "sysfs: ")) lines.push_back(line);
    return lines;
  }

  std::string refusedWrite() const {
    return "sysfs: " + tree.root() +
           "/class/backlight/intel_backlight/brightness: Permission denied";
  }

  // The bus is up before the tree is filled, and both outlive the FakeLogind that a test makes in
  // its body.
  PrivateBus bus;
  FakeSysfs tree;
};

TEST_F(LogindTest, ReadOnlyBrightnessIsSetThroughTheCallersSession) {
  FakeLogind logind(bus.address(), tree, false);
  ASSERT_TRUE(logind.ready());
  // Without write permission the backend's own write fails, which is what sends it to logind.
  tree.chmod("class/backlight/intel_backlight/brightness", 0444);
  // The refused write is no failure when logind sets the level.
  EXPECT_EQ(reasonsOfSet(bus.address(), 250, 1), std::vector<std::string>{});
  EXPECT_EQ(logind.calls(),
            (std::vector<SetBrightnessCall>{
                {"/org/freedesktop/login1/session/auto", "backlight", "intel_backlight", 250}}));
  EXPECT_EQ(tree.brightness("intel_backlight"), "250\n");
}

// Level 0 would switch the panel off: logind is asked for 1, as the file would get.
TEST_F(LogindTest, ZeroReachesLogindAsOne) {
  FakeLogind logind(bus.address(), tree, false);
  ASSERT_TRUE(logind.ready());
  tree.chmod("class/backlight/intel_backlight/brightness", 0444);
  EXPECT_EQ(setPanel(bus.address(), 0), 1);
  EXPECT_EQ(logind.calls(), (std::vector<SetBrightnessCall>{{"/org/freedesktop/login1/session/auto",
                                                             "backlight", "intel_backlight", 1}}));
  EXPECT_EQ(tree.brightness("intel_backlight"), "1\n");
}

// The file keeps the mode the tree gave it, so the direct write succeeds. The empty call list
// shows that logind is no part of that path, even though it is there to answer.
TEST_F(LogindTest, WritableBrightnessIsWrittenWithoutLogind) {
  FakeLogind logind(bus.address(), tree, false);
  ASSERT_TRUE(logind.ready());
  EXPECT_EQ(setPanel(bus.address(), 700), 1);
  EXPECT_EQ(tree.brightness("intel_backlight"), "700\n");
  EXPECT_TRUE(logind.calls().empty());
}

TEST_F(LogindTest, RefusalOrAbsenceOfLogindIsAFailedSet) {
  tree.chmod("class/backlight/intel_backlight/brightness", 0444);
  // Each failure names logind's reason, then the write's.
  {
    // This scope ends the fake and its connection, and with it the ownership of the name, before
    // the next case needs the name to be free.
    FakeLogind logind(bus.address(), tree, true);
    ASSERT_TRUE(logind.ready());
    EXPECT_EQ(
        reasonsOfSet(bus.address(), 250, 0),
        (std::vector<std::string>{"logind: SetBrightness: Not session owner", refusedWrite()}));
    EXPECT_EQ(logind.calls().size(), 1u);
  }
  // One bound for both sets below: neither an unowned name nor an absent socket may leave the
  // caller waiting for a D-Bus call to time out.
  const auto started = std::chrono::steady_clock::now();
  // Nobody owns org.freedesktop.login1: the bus daemon's own words.
  const std::vector<std::string> unowned = reasonsOfSet(bus.address(), 250, 0);
  // Fatal, since the next lines index both entries.
  ASSERT_EQ(unowned.size(), 2u);
  EXPECT_THAT(unowned[0], testing::MatchesRegex("logind: SetBrightness: .*login1.*"));
  EXPECT_EQ(unowned[1], refusedWrite());
  EXPECT_EQ(reasonsOfSet("unix:path=/nonexistent/solmira-bus", 250, 0),
            (std::vector<std::string>{
                "logind: bus unix:path=/nonexistent/solmira-bus: No such file or directory",
                refusedWrite()}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // Still the level from SetUp: none of the three failed sets reached the file.
  EXPECT_EQ(tree.brightness("intel_backlight"), "300\n");
}

}  // namespace
