/*
 * Tests for the file helpers: atomic whole-file writes, owner-only permissions, replacements that
 * choose whose mode and which end of a link changes, bounded reads of regular files only, and
 * appends. Each test runs in a fresh temporary folder from TempDirTest, reached through tmp.file
 * and tmp.path, so counting or scanning its entries shows whether a temporary was left behind.
 * Failures are checked by the return value and also by the old content surviving unchanged.
 */
#include "files/FileIo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/TempDir.h"
#include "support/WholeFile.h"

namespace deze {
namespace {

class FileIoTest : public test::TempDirTest {};

TEST_F(FileIoTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const std::string path = tmp.file("f.json");
  ASSERT_TRUE(writeFileAtomic(path, "first"));
  ASSERT_TRUE(writeFileAtomic(path, "second"));
  EXPECT_EQ(readFile(path).value_or(""), "second");
  // Only f.json may remain, so any temporary used for either replacement must be gone.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(FileIoTest, OwnerOnlyFilesAreNeverWiderThan0600) {
  const std::string path = tmp.file("secret.json");
  ASSERT_TRUE(writeFileAtomic(path, "k", FileAccess::OwnerOnly));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileIoTest, FailedWriteLeavesTheOldFile) {
  const std::string path = tmp.file("f.json");
  ASSERT_TRUE(writeFileAtomic(path, "old"));
  // The parent folder does not exist, so this write fails without touching the first file.
  EXPECT_FALSE(writeFileAtomic(tmp.file("missing-dir/f.json"), "new"));
  // A folder in the target's place cannot be renamed over.
  std::filesystem::create_directory(tmp.file("dir.json"));
  EXPECT_FALSE(writeFileAtomic(tmp.file("dir.json"), "x"));
  EXPECT_EQ(readFile(path).value_or(""), "old");
}

TEST_F(FileIoTest, WriterKilledMidWriteLeavesAWholeFile) {
  const std::string path = tmp.file("f.json");
  // Each content is 4 << 20 bytes (4 MiB), large enough that the kill is likely to land partway
  // through a write.
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a));
  // The child alternates the two contents forever; the parent kills it after 150 ms, and the file
  // must then hold one whole content, never a mix or a truncated one.
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      writeFileAtomic(path, b);
      writeFileAtomic(path, a);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(child, SIGKILL);
  // Reaping the child guarantees no write is still running when the file is read.
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string content = readFile(path).value_or("");
  EXPECT_TRUE(content == a || content == b) << "size " << content.size();
}

// lstat reports a link's own mode, not its target's; a missing path yields 0, which fails S_ISREG.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST_F(FileIoTest, ReplacementsSetOnlyTheirOwnFilesMode) {
  tmp.write("outside.txt", "outside");
  ::chmod(tmp.file("outside.txt").c_str(), 0640);
  tmp.write("script.sh", "old");
  ::chmod(tmp.file("script.sh").c_str(), 0751);
  // planted.bak is an absolute link to outside.txt, relative-link a relative one, and loop-a and
  // loop-b point at each other so following them never ends.
  ASSERT_EQ(::symlink(tmp.file("outside.txt").c_str(), tmp.file("planted.bak").c_str()), 0);
  ASSERT_EQ(::symlink("outside.txt", tmp.file("relative-link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("loop-b").c_str(), tmp.file("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("loop-a").c_str(), tmp.file("loop-b").c_str()), 0);

  // umask can only be read by setting it, so it is set and restored at once; with a mask of 022 a
  // new file gets 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    const char* name;
    WriteOptions options;
    const char* changed;  // the file whose content is new afterwards
    mode_t mode;          // its permission bits
  };
  // NoFollow on planted.bak replaces the link itself with a 0600 regular file and leaves
  // outside.txt alone; KeepReplaced keeps script.sh at 0751; Follow on relative-link writes
  // outside.txt and keeps its 0640.
  const Case cases[] = {
      {"planted.bak", {FileAccess::Exactly, 0600, LinkPolicy::NoFollow}, "planted.bak", 0600},
      {"script.sh", {FileAccess::KeepReplaced, 0, LinkPolicy::NoFollow}, "script.sh", 0751},
      {"relative-link", {FileAccess::KeepReplaced, 0, LinkPolicy::Follow}, "outside.txt", 0640},
      {"brand-new", {FileAccess::Exactly, 0604, LinkPolicy::Follow}, "brand-new", 0604},
      // Nothing to keep: made like any new file.
      {"new-kept", {FileAccess::KeepReplaced, 0, LinkPolicy::Follow}, "new-kept", 0666 & ~mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string means success; any other string is the failure message.
    EXPECT_EQ(replaceFile(tmp.file(c.name), std::string("new ") + c.name, c.options), "");
    EXPECT_EQ(readFile(tmp.file(c.changed)).value_or(""), std::string("new ") + c.name);
    EXPECT_TRUE(S_ISREG(modeOf(tmp.file(c.changed))));
    // 07777 also compares the setuid, setgid and sticky bits.
    EXPECT_EQ(modeOf(tmp.file(c.changed)) & 07777, c.mode);
    if (std::string(c.name) == "planted.bak") {
      EXPECT_EQ(readFile(tmp.file("outside.txt")).value_or(""), "outside");
    }
  }
  // Following wrote through to the target, so the link itself is still a link.
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.file("relative-link")));
  // The link loop cannot be resolved, so a message is expected.
  EXPECT_NE(replaceFile(tmp.file("loop-a"), "x", {FileAccess::Default, 0, LinkPolicy::Follow}), "");

  // The longest name a file may have can still be replaced.
  const std::string longest = tmp.file(std::string(255, 'n'));
  // 255 bytes is the common Linux limit for one name, so a temporary made by adding a suffix to
  // the whole name would exceed it; both replacements must still succeed.
  EXPECT_EQ(replaceFile(longest, "first"), "");
  EXPECT_EQ(replaceFile(longest, "second"), "");
  EXPECT_EQ(readFile(longest).value_or(""), "second");

  // A failure names its cause and leaves no temporary file behind.
  std::filesystem::create_directory(tmp.file("folder"));
  const std::string failure = replaceFile(tmp.file("folder"), "x");
  EXPECT_NE(failure.find("cannot replace " + tmp.file("folder")), std::string::npos) << failure;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST_F(FileIoTest, RegularFileReadIsBoundedAndRefusesSpecialFiles) {
  tmp.write("a.txt", "0123456789");
  // A limit of 4 returns only the first four bytes; a limit larger than the file returns all of
  // it.
  EXPECT_EQ(readRegularFile(tmp.file("a.txt"), 4).value_or(""), "0123");
  EXPECT_EQ(readRegularFile(tmp.file("a.txt"), 100).value_or(""), "0123456789");
  EXPECT_FALSE(readRegularFile(tmp.file("missing"), 4));
  // Opening a fifo for reading waits for a writer, so it has to be refused rather than read.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readRegularFile(tmp.file("fifo"), 4));  // must not block
  // A character device that never ends is refused, not read up to the limit.
  EXPECT_FALSE(readRegularFile("/dev/zero", 4));
  ASSERT_EQ(::symlink(tmp.file("a.txt").c_str(), tmp.file("link").c_str()), 0);
  // The same link opens with Follow and is refused with NoFollow.
  EXPECT_TRUE(readRegularFile(tmp.file("link"), 4, LinkPolicy::Follow));
  EXPECT_FALSE(readRegularFile(tmp.file("link"), 4, LinkPolicy::NoFollow));
}

TEST_F(FileIoTest, AppendCreatesAndAppends) {
  const std::string path = tmp.file("log.jsonl");
  ASSERT_TRUE(appendToFile(path, "a\n"));
  ASSERT_TRUE(appendToFile(path, "b\n"));
  EXPECT_EQ(readFile(path).value_or(""), "a\nb\n");
  // A missing parent folder is not created; the append fails.
  EXPECT_FALSE(appendToFile(tmp.file("no/dir/x"), "a"));
}

}  // namespace
}  // namespace deze
