/*
 * Checks the owning wrappers for a file descriptor and for a directory against real descriptors
 * and a temporary folder. The Fd tests follow a descriptor through reset, moves and release, and
 * ask the kernel after a step whether its number is still open. A closer that records its calls
 * shows that each descriptor is closed once. The Dir tests fill a fresh folder for each test and
 * compare the listing with what was put there, then try a folder that does not exist.
 */
#include "platform/os/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::os {
namespace {

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// F_GETFD changes nothing and fails with EBADF for a closed number; any other error fails the
// test. The answer holds only until the number is reused, so the tests open all their descriptors
// before they close one.
bool isOpen(int fd) {
  errno = 0;
  if (::fcntl(fd, F_GETFD) != -1) return true;
  EXPECT_EQ(errno, EBADF);
  return false;
}

TEST(Fd, ClosesWhatItOwnsOnDestructionResetAndMoveAssignment) {
  const int a = openNull();
  const int b = openNull();
  const int c = openNull();
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
  {
    Fd fd(a);
    EXPECT_TRUE(fd);
    fd.reset(b);  // closes a, owns b
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(fd.get(), b);
    fd.reset(b);  // the same descriptor again is kept open
    EXPECT_TRUE(isOpen(b));

    Fd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), b);
    // The temporary gives c away and ends up empty, so its own destructor does not close c.
    moved = Fd(c);  // closes b, owns c
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(c));
  }
  EXPECT_FALSE(isOpen(c));

  Fd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
}

TEST(Fd, ReleaseHandsOverTheDescriptorOpen) {
  int raw = -1;
  {
    Fd fd(openNull());
    ASSERT_TRUE(fd);
    const int held = fd.get();
    // After release the Fd is empty and its destructor closes nothing, so the test has to close
    // raw itself.
    raw = fd.release();
    EXPECT_EQ(raw, held);
    EXPECT_FALSE(fd);
  }
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

// Global because the closer is given nothing but the descriptor. The test clears it first.
std::vector<int> closed;
int recordingClose(int fd) {
  closed.push_back(fd);
  return ::close(fd);
}

TEST(Fd, ACustomCloserClosesOnceEvenAfterMovesAndIsKeptByReset) {
  closed.clear();
  const int a = openNull();
  const int b = openNull();
  {
    Fd fd(a, recordingClose);
    Fd moved(std::move(fd));
    Fd assigned;
    assigned = std::move(moved);
    // Two moves so far and nothing closed: the closer travels with the descriptor, and the emptied
    // objects do not call it.
    EXPECT_TRUE(closed.empty());
    assigned.reset(b);
    EXPECT_EQ(closed, std::vector<int>{a});
  }
  // b was taken over by reset without naming a closer, yet its close is recorded: the custom
  // closer stayed in use.
  EXPECT_EQ(closed, (std::vector<int>{a, b}));
  EXPECT_FALSE(isOpen(b));
}

class DirTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/solmira-os-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_path = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_path); }
  std::string m_path;
};

TEST_F(DirTest, ListsEveryEntryButDotAndDotDotInNameOrder) {
  // Created out of order and with a hidden file, so the expected list does not simply repeat the
  // order of creation.
  for (const char* file : {"b", "a", ".hidden"}) {
    const int fd = ::open((m_path + "/" + file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::mkdir((m_path + "/c").c_str(), 0755), 0);

  Dir dir(m_path.c_str());
  ASSERT_TRUE(dir);
  const std::vector<std::string> expected = {".hidden", "a", "b", "c"};
  EXPECT_EQ(dir.names(), expected);
  EXPECT_EQ(dir.names(), expected);  // again from the start

  std::vector<std::string> stepped;
  Dir again(m_path.c_str());
  // next() promises no order, unlike names(), so the steps are sorted before the comparison.
  for (std::string name; again.next(name);) stepped.push_back(name);
  std::sort(stepped.begin(), stepped.end());
  EXPECT_EQ(stepped, expected);

  // The descriptor serves the *at calls.
  struct stat st;
  EXPECT_EQ(::fstatat(dir.fd(), "c", &st, 0), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DirTest, AMissingDirectoryIsFalseWithItsErrnoAndListsNothing) {
  errno = 0;
  Dir dir((m_path + "/missing").c_str());
  // Checked straight after the constructor, before another call can change errno.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(dir);
  EXPECT_EQ(dir.fd(), -1);
  EXPECT_TRUE(dir.names().empty());
  std::string name = "untouched";
  EXPECT_FALSE(dir.next(name));
  // At the end of a listing next() leaves the caller's string as it was.
  EXPECT_EQ(name, "untouched");
}

}  // namespace
}  // namespace platform::os
