#include "core/FileIo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/TempDir.h"

namespace deze {
namespace {

class FileIoTest : public test::TempDirTest {};

TEST_F(FileIoTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const std::string path = tmp.file("f.json");
  ASSERT_TRUE(writeFileAtomic(path, "first"));
  ASSERT_TRUE(writeFileAtomic(path, "second"));
  EXPECT_EQ(readFile(path).value_or(""), "second");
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
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileIoTest, FailedWriteLeavesTheOldFile) {
  const std::string path = tmp.file("f.json");
  ASSERT_TRUE(writeFileAtomic(path, "old"));
  EXPECT_FALSE(writeFileAtomic(tmp.file("missing-dir/f.json"), "new"));
  // A folder in the target's place cannot be renamed over.
  std::filesystem::create_directory(tmp.file("dir.json"));
  EXPECT_FALSE(writeFileAtomic(tmp.file("dir.json"), "x"));
  EXPECT_EQ(readFile(path).value_or(""), "old");
}

TEST_F(FileIoTest, WriterKilledMidWriteLeavesAWholeFile) {
  const std::string path = tmp.file("f.json");
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a));
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      writeFileAtomic(path, b);
      writeFileAtomic(path, a);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string content = readFile(path).value_or("");
  EXPECT_TRUE(content == a || content == b) << "size " << content.size();
}

TEST_F(FileIoTest, RegularFileReadIsBoundedAndRefusesSpecialFiles) {
  tmp.write("a.txt", "0123456789");
  EXPECT_EQ(readRegularFile(tmp.file("a.txt"), 4).value_or(""), "0123");
  EXPECT_EQ(readRegularFile(tmp.file("a.txt"), 100).value_or(""), "0123456789");
  EXPECT_FALSE(readRegularFile(tmp.file("missing"), 4));
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readRegularFile(tmp.file("fifo"), 4));  // must not block
  EXPECT_FALSE(readRegularFile("/dev/zero", 4));
  ASSERT_EQ(::symlink(tmp.file("a.txt").c_str(), tmp.file("link").c_str()), 0);
  EXPECT_TRUE(readRegularFile(tmp.file("link"), 4, LinkPolicy::Follow));
  EXPECT_FALSE(readRegularFile(tmp.file("link"), 4, LinkPolicy::NoFollow));
}

TEST_F(FileIoTest, AppendCreatesAndAppends) {
  const std::string path = tmp.file("log.jsonl");
  ASSERT_TRUE(appendToFile(path, "a\n"));
  ASSERT_TRUE(appendToFile(path, "b\n"));
  EXPECT_EQ(readFile(path).value_or(""), "a\nb\n");
  EXPECT_FALSE(appendToFile(tmp.file("no/dir/x"), "a"));
}

}  // namespace
}  // namespace deze
