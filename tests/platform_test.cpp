// The byte-file layer: Windows-style codes and texts, sharing, read-only files, short reads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/byte_file.hpp"
#include "platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::platform {
namespace {

TEST(RunTimeErrors, CodesMapToTheirTexts) {
  struct Case {
    int osCode;
    const char* text;
  };
  const Case cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "Access denied"},
      {6, "Invalid file handle"},
      {32, "Access denied"},
      {145, "Access denied"},
      {183, "Access denied"},
      {15, "Unknown Run-Time error : 015"},
      {19, "Unknown Run-Time error : 150"},
      {31, "Unknown Run-Time error : 162"},
      {112, "Unknown Run-Time error : 112"},
      {1117, "Unknown Run-Time error : 1117"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunTimeErrorText(RunTimeCode(c.osCode)), c.text) << "code " << c.osCode;
  }
}

TEST(RunTimeErrors, ErrnoValuesMapToWindowsCodes) {
  test::TempDir dir;
  EXPECT_EQ(OsCodeFromErrno(ENOENT, dir / "missing"), 2);
  EXPECT_EQ(OsCodeFromErrno(ENOENT, dir / "no/missing"), 3);
  EXPECT_EQ(OsCodeFromErrno(ENOTDIR, dir / "x"), 3);
  EXPECT_EQ(OsCodeFromErrno(EMFILE, {}), 4);
  EXPECT_EQ(OsCodeFromErrno(EACCES, {}), 5);
  EXPECT_EQ(OsCodeFromErrno(EROFS, {}), 5);
  EXPECT_EQ(OsCodeFromErrno(EWOULDBLOCK, {}), 32);
  EXPECT_EQ(OsCodeFromErrno(EBADF, {}), 6);
  EXPECT_EQ(OsCodeFromErrno(ENOSPC, {}), 112);
}

TEST(ByteFile, ReadsShortAtTheEndAndZeroAfterIt) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1, 2, 3, 4, 5});
  ByteFile file;
  file.OpenExisting(dir / "f");
  unsigned char buf[4];
  EXPECT_EQ(file.Read(buf, 4), 4u);
  EXPECT_EQ(file.Read(buf, 4), 1u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(file.Read(buf, 4), 0u);
  EXPECT_EQ(file.Size(), 5);
  file.Close();
  EXPECT_THROW(file.Close(), IoError);  // a closed handle is invalid
}

TEST(ByteFile, CreateCutsAnExistingFileOnlyOnceItHoldsIt) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1, 2, 3});
  {
    ByteFile holder;
    holder.OpenExisting(dir / "f");
    ByteFile second;
    try {
      second.Create(dir / "f");
      ADD_FAILURE() << "a held file was opened twice";
    } catch (const IoError& e) {
      EXPECT_EQ(e.code(), 5);
    }
    EXPECT_EQ(test::ReadBytes(dir / "f").size(), 3u);  // not cut
  }
  ByteFile file;
  file.Create(dir / "f");
  EXPECT_EQ(file.Size(), 0);
}

TEST(ByteFile, FileWithoutWriteBitsIsReadOnlyForEveryone) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1});
  ::chmod((dir / "f").c_str(), 0444);
  ByteFile file;
  EXPECT_THROW(file.OpenExisting(dir / "f"), IoError);
  EXPECT_THROW(file.Create(dir / "f"), IoError);
  EXPECT_EQ(test::ReadBytes(dir / "f").size(), 1u);
}

TEST(ByteFile, RunningOutOfDescriptorsIsTooManyOpenFiles) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1});
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  std::vector<ByteFile> files;
  std::string text;
  rlimit tight = old;
  tight.rlim_cur = 32;
  ::setrlimit(RLIMIT_NOFILE, &tight);
  try {
    for (int i = 0; i < 64; ++i) {
      files.emplace_back();
      // Named by the number alone: GCC 12 misreads "f" + std::to_string(i) under -O3 as an
      // overlapping copy (-Wrestrict, a known false warning).
      files.back().Create(dir / std::to_string(i));
    }
  } catch (const IoError& e) {
    text = e.what();
  }
  files.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(text, "Too many open files");
}

TEST(ByteFile, DeleteReportsFailureWithoutThrowing) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1});
  EXPECT_TRUE(DeleteFileAt(dir / "f"));
  EXPECT_FALSE(DeleteFileAt(dir / "f"));
  EXPECT_FALSE(DeleteFileAt(dir.path().string()));
}

TEST(Process, MissingProgramIsCodeTwoAndExitStatusIsReturned) {
  try {
    RunAndWait({"ravek-no-such-program-anywhere"});
    ADD_FAILURE() << "started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code(), 2);
  }
  const int status = RunAndWait({"sh", "-c", "echo noise; exit 3"});
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace ravek::platform
