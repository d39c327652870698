// The program's files on POSIX: the folders the environment names, reading, and the
// replacement in one step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/files.h"

namespace fs = std::filesystem;
using platform::files::Read;

namespace {

// Sets an environment variable for one test, or unsets it, and restores it afterwards.
class Variable {
 public:
  // The old value is copied into m_old before the variable is changed, because the pointer from
  // getenv may no longer hold after setenv. A null value unsets the variable, while an empty
  // string sets it to empty, and the tests below need the two kept apart.
  Variable(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // An empty m_old counts as a variable that was not set.
  ~Variable() {
    if (m_old.empty())
      ::unsetenv(m_name);
    else
      ::setenv(m_name, m_old.c_str(), 1);
  }

 private:
  // The pointer is kept, not the text, so the name has to outlive the object. The callers pass
  // string literals.
  const char* m_name;
  std::string m_old;
};

TEST(FilesTest, SettingsAndStateFolders) {
  // Each row sets all four variables and names both results. SOLMIRA_CONFIG wins for the settings
  // but has no say in the state folder, an empty one counts as unset, then comes the XDG folder,
  // then HOME. With none of them there is no path at all.
  const struct {
    const char* config;
    const char* xdgConfig;
    const char* xdgState;
    const char* home;
    const char* settings;  // null: none
    bool named;
    const char* state;
  } cases[] = {
      {nullptr, nullptr, nullptr, "/home/u", "/home/u/.config/solmira/solmira.toml", false,
       "/home/u/.local/state/solmira/offset"},
      {nullptr, "/cfg", "/st", "/home/u", "/cfg/solmira/solmira.toml", false, "/st/solmira/offset"},
      // A relative XDG folder is ignored, as the base-directory rules say.
      {nullptr, "cfg", "st", "/home/u", "/home/u/.config/solmira/solmira.toml", false,
       "/home/u/.local/state/solmira/offset"},
      {"/etc/my.toml", "/cfg", nullptr, "/home/u", "/etc/my.toml", true,
       "/home/u/.local/state/solmira/offset"},
      {"", nullptr, nullptr, "/home/u", "/home/u/.config/solmira/solmira.toml", false,
       "/home/u/.local/state/solmira/offset"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    // The four objects live for one pass of the loop, so a row starts from the real environment
    // and not from the row before.
    Variable config("SOLMIRA_CONFIG", c.config), xdgConfig("XDG_CONFIG_HOME", c.xdgConfig),
        xdgState("XDG_STATE_HOME", c.xdgState), home("HOME", c.home);
    // Starts as the opposite of what is expected, so the check fails if settingsPath leaves it
    // unwritten, even in the row that gives no path.
    bool named = !c.named;
    const auto settings = platform::files::settingsPath(named);
    EXPECT_EQ(settings.value_or("none"), c.settings ? c.settings : "none");
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(platform::files::statePath("offset").value_or("none"), c.state ? c.state : "none");
  }
}

TEST(FilesTest, ReadsAFileOrSaysItIsMissingOrUnreadable) {
  const fs::path folder = fs::path(testing::TempDir()) / "solmira-files-read";
  // Clears what an aborted run may have left in the folder.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "a.toml") << "x = 1\n";
  std::string text, error;
  EXPECT_EQ(platform::files::readFile((folder / "a.toml").string(), text, error), Read::ok);
  EXPECT_EQ(text, "x = 1\n");
  // Missing is a result of its own, so a caller can tell a file that is not there from one that
  // cannot be read.
  EXPECT_EQ(platform::files::readFile((folder / "none").string(), text, error), Read::missing);
  // A folder opens but cannot be read.
  EXPECT_EQ(platform::files::readFile(folder.string(), text, error), Read::failed);
  EXPECT_EQ(error, "Is a directory");
  fs::remove_all(folder);
}

// Only a regular file under the limit is read: a FIFO without a writer would block the
// start for good, /dev/zero would fill the memory.
TEST(FilesTest, ReadsOnlySmallRegularFiles) {
  const fs::path folder = fs::path(testing::TempDir()) / "solmira-files-kinds";
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  // The two sizes lie on either side of the limit of 2000 passed below: a file of exactly 2000
  // bytes is refused, one of 1999 is read.
  std::ofstream(folder / "large") << std::string(2000, 'x');
  std::ofstream(folder / "just") << std::string(1999, 'x');
  const struct {
    std::string path;
    Read read;
    const char* error;
  } cases[] = {
      {(folder / "fifo").string(), Read::failed, "not a regular file"},
      {"/dev/zero", Read::failed, "not a regular file"},
      {"/dev/null", Read::failed, "not a regular file"},
      {(folder / "large").string(), Read::failed, "larger than 2000 bytes"},
      {(folder / "just").string(), Read::ok, ""},
  };
  for (const auto& c : cases) {
    // The text starts out filled, so the size of 0 expected after a failure shows that old
    // contents are cleared and not left for the caller to take as read.
    std::string text = "old", error;
    EXPECT_EQ(platform::files::readFile(c.path, text, error, 2000), c.read) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(text.size(), c.read == Read::ok ? 1999u : 0u) << c.path;
  }
  std::string text, error;
  // The file refused above is read here, so its size was the only thing against it.
  EXPECT_EQ(platform::files::readFile((folder / "large").string(), text, error), Read::ok)
      << "the default limit is far above";
  fs::remove_all(folder);
}

TEST(FilesTest, RemovesAFileAndCountsAMissingOneAsRemoved) {
  const fs::path folder = fs::path(testing::TempDir()) / "solmira-files-remove";
  fs::remove_all(folder);
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a") << "1";
  std::string error;
  EXPECT_TRUE(platform::files::removeFile((folder / "a").string(), error));
  EXPECT_FALSE(fs::exists(folder / "a"));
  // The second removal finds nothing and still succeeds, so callers need not check first whether
  // the file exists.
  EXPECT_TRUE(platform::files::removeFile((folder / "a").string(), error));
  // A folder is not removed, not even an empty one like this.
  EXPECT_FALSE(platform::files::removeFile((folder / "sub").string(), error));
  EXPECT_EQ(error, "Is a directory");
  fs::remove_all(folder);
}

TEST(FilesTest, ReplacesInOneStepMakingTheFoldersAndLeavingNoTemporary) {
  const fs::path root = fs::path(testing::TempDir()) / "solmira-files-write";
  fs::remove_all(root);
  const fs::path file = root / "state" / "solmira" / "offset";
  std::string error;
  // Neither state nor solmira exists yet, so the first write has to make both folders. The second
  // then meets an existing file and must replace it whole.
  ASSERT_TRUE(platform::files::writeFileAtomically(file.string(), "12\n", error)) << error;
  ASSERT_TRUE(platform::files::writeFileAtomically(file.string(), "-3\n", error)) << error;
  std::string text;
  EXPECT_EQ(platform::files::readFile(file.string(), text, error), Read::ok);
  EXPECT_EQ(text, "-3\n");
  // One entry in the folder, the file itself: a temporary left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // Compared over all the permission bits, so the file must be readable and writable by its owner
  // and open to nobody else.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A folder that cannot be made: the reason, and nothing written.
  std::ofstream(root / "plain") << "";
  // plain is a regular file, so no folder x can be made below it, and the write fails before there
  // is a place for the file.
  EXPECT_FALSE(
      platform::files::writeFileAtomically((root / "plain" / "x" / "offset").string(), "1", error));
  // Looks for the system's reason within the message, so other words may stand around it.
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  fs::remove_all(root);
}

}  // namespace
