// SPDX-License-Identifier: MIT
// The byte-file layer: Windows-style codes and texts, sharing, read-only files, short reads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/byte_file.hpp"
#include "platform/process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::platform {
namespace {

// Runs the byte-file and process layers against real temporary files and real child processes,
// checking both the bytes left on disk and the codes and texts of errors. The code tables come
// first; the file tests then meet the same codes and texts again through IoError. Data for the
// larger reads and writes comes from Pattern, which repeats exactly for a given size, so what was
// read or written can be compared whole. The last tests join the two layers: processes start while
// other threads reopen files, and a child process tries to take a lock its parent holds.
TEST(RunTimeErrors, CodesMapToTheirTexts) {
  struct Case {
    int osCode;
    const char* text;
  };
  // Three groups: codes with a text of their own, codes that share "Access denied" (32, 145 and
  // 183 read like 5), and the rest, shown by number. That number is padded to three digits, so 15
  // gives 015 while 1117 keeps its four. 19 and 31 come out as 150 and 162, so the number shown is
  // not always the one passed in.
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
  // ENOENT alone cannot tell a missing file from a missing directory, so the path decides: the
  // parent exists here, which gives 2, while "no" is absent in the next line, which gives 3.
  EXPECT_EQ(OsCodeFromErrno(ENOENT, dir / "missing"), 2);
  EXPECT_EQ(OsCodeFromErrno(ENOENT, dir / "no/missing"), 3);
  EXPECT_EQ(OsCodeFromErrno(ENOTDIR, dir / "x"), 3);
  // From here on the path is empty: these errno values settle the code by themselves.
  EXPECT_EQ(OsCodeFromErrno(EMFILE, {}), 4);
  EXPECT_EQ(OsCodeFromErrno(EACCES, {}), 5);
  EXPECT_EQ(OsCodeFromErrno(EROFS, {}), 5);
  // EWOULDBLOCK is what a non-blocking lock attempt reports when someone else holds the file. Code
  // 32 also reads "Access denied", so a user sees the same text as for missing rights.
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
  // Five bytes in reads of four come as 4, 1 and 0. A short count is not an error, and only the
  // front of the buffer is filled by it.
  EXPECT_EQ(file.Read(buf, 4), 1u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(file.Read(buf, 4), 0u);
  EXPECT_EQ(file.Size(), 5);
  file.Close();
  EXPECT_THROW(file.Close(), IoError);  // a closed handle is invalid
}

// Bytes without a period near the 64 KiB read-ahead, so that a block served twice or skipped
// shows.
test::Bytes Pattern(std::size_t size) {
  test::Bytes bytes(size);
  // An xorshift generator: a state of 0 would stay 0 for good, so the seed must not be zero. As
  // the seed is fixed, a shorter pattern is the beginning of a longer one.
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

TEST(ByteFile, ReadsOfAnySizeAcrossBlockBoundariesGiveTheFileInOrder) {
  test::TempDir dir;
  // Sizes one below, at and one above 64 KiB, and the same around 128 KiB, catch an error of one
  // byte at a block's edge; 0 covers a file whose first read already returns nothing.
  const std::size_t fileSizes[] = {0, 1, 65535, 65536, 65537, 131071, 131072, 200001};
  const std::size_t readSizes[] = {1, 3, 65535, 65536, 65537, 200000};
  for (const std::size_t fileSize : fileSizes) {
    const test::Bytes bytes = Pattern(fileSize);
    test::WriteBytes(dir / "f", bytes);
    // Each read size alone, then all of them in turn, so reads start at every offset mix.
    for (std::size_t which = 0; which <= std::size(readSizes); ++which) {
      SCOPED_TRACE("file of " + std::to_string(fileSize) + " bytes, reads of " +
                   (which < std::size(readSizes) ? std::to_string(readSizes[which]) : "mixed"));
      ByteFile file;
      file.OpenExisting(dir / "f");
      test::Bytes got;
      // The only normal way out is a read of 0 bytes. A Read that kept returning data past the end
      // would stop at the assertion, since the expected count is then 0.
      for (std::size_t n = 0;; ++n) {
        // In the mixed round n picks the size. The file of 200001 bytes is then read from offsets
        // 0, 1, 4, 65539, 131075 and 196612, and the last request, for 200000 bytes, gets the
        // remaining 3389.
        const std::size_t want =
            readSizes[which < std::size(readSizes) ? which : n % std::size(readSizes)];
        test::Bytes part(want);
        const std::size_t read = file.Read(part.data(), want);
        // Fewer bytes only where the file ends.
        ASSERT_EQ(read, std::min(want, fileSize - got.size()));
        if (read == 0) break;
        got.insert(got.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(read));
      }
      EXPECT_TRUE(got == bytes);
      unsigned char one = 0;
      EXPECT_EQ(file.Read(&one, 1), 0u);  // and stays at the end
      EXPECT_EQ(file.Read(&one, 70000), 0u);
      file.Close();
    }
  }
}

// Bytes handed over (Write) or made in the file's own room (WriteRoom, Wrote), or both in turn.
TEST(ByteFile, WritesOfAnySizeAcrossBlockBoundariesGiveTheBytesInOrder) {
  test::TempDir dir;
  const std::size_t writeSizes[] = {1, 3, 65535, 65536, 65537, 200000};
  enum class How { Handed, InPlace, InTurn };
  for (const How how : {How::Handed, How::InPlace, How::InTurn}) {
    // 65536 fills one block exactly, with nothing over to force it out before Close; 400001 runs
    // over several blocks and ends in a partial one.
    for (const std::size_t fileSize : {std::size_t{65536}, std::size_t{400001}}) {
      const test::Bytes bytes = Pattern(fileSize);
      for (std::size_t which = 0; which <= std::size(writeSizes); ++which) {
        SCOPED_TRACE(std::to_string(static_cast<int>(how)) + ": " + std::to_string(fileSize) +
                     " bytes, case " + std::to_string(which));
        ByteFile file;
        file.Create(dir / "f");
        // n counts the calls and done the bytes. They are kept apart because n picks the size and
        // the way of writing, while done is the offset into the pattern.
        for (std::size_t done = 0, n = 0; done < fileSize; ++n) {
          const std::size_t size =
              writeSizes[which < std::size(writeSizes) ? which : n % std::size(writeSizes)];
          const std::size_t part = std::min(size, fileSize - done);
          // In turn, even calls use Write and odd ones the room. As the six sizes also cycle by n,
          // the mixed round sends 1, 65535 and 65537 through Write and 3, 65536 and 200000 through
          // the room.
          if (how == How::InPlace || (how == How::InTurn && n % 2 == 1)) {
            const auto room = file.WriteRoom(size + 7);  // more room than is used
            ASSERT_EQ(room.size(), size + 7);
            std::copy_n(bytes.data() + done, part, room.data());
            // Only the first part bytes of the room count. The seven spare bytes, and whatever the
            // last, shorter piece leaves unused, must not reach the file.
            file.Wrote(part);
          } else {
            file.Write(bytes.data() + done, part);
          }
          done += part;
        }
        file.Close();
        // Compared after Close, because written bytes may still be gathered in memory before it.
        EXPECT_TRUE(test::ReadBytes(dir / "f") == bytes);
      }
    }
  }
  ByteFile file;
  file.Create(dir / "g");
  file.WriteRoom(10);
  // Claiming 11 bytes of a room of 10 is a caller's mistake, so it is a logic_error and not an
  // IoError.
  EXPECT_THROW(file.Wrote(11), std::logic_error);
  // A new room is asked for so that the next refusal comes from the Write in between and not from
  // the failed Wrote above.
  file.WriteRoom(10);
  file.Write("x", 1);  // ends the room
  EXPECT_THROW(file.Wrote(1), std::logic_error);
}

// Reads and writes share one position, as the caller sees it: 10 bytes read, 3 written at offset
// 10, and the next read starts at 13. The read-ahead has moved the underlying file much further,
// so the layer has to go back before it writes.
TEST(ByteFile, WritesLandWhereTheReaderStandsAndReadsFollowThem) {
  test::TempDir dir;
  const test::Bytes bytes = Pattern(100000);
  test::WriteBytes(dir / "f", bytes);
  ByteFile file;
  file.OpenExisting(dir / "f");
  unsigned char head[10];
  ASSERT_EQ(file.Read(head, 10), 10u);  // the file is read ahead far beyond these
  file.Write("abc", 3);
  unsigned char next[5];
  ASSERT_EQ(file.Read(next, 5), 5u);  // the three bytes are written before this read
  EXPECT_TRUE(std::equal(next, next + 5, bytes.begin() + 13));
  // The three bytes replace others inside the file, so its length stays the same.
  EXPECT_EQ(file.Size(), 100000);
  file.Close();
  test::Bytes expected = bytes;
  std::copy_n("abc", 3, expected.begin() + 10);
  EXPECT_TRUE(test::ReadBytes(dir / "f") == expected);

  ByteFile fresh;
  fresh.Create(dir / "g");
  fresh.Write("hello", 5);
  EXPECT_EQ(fresh.Size(), 5);  // gathered bytes count
}

TEST(ByteFile, AReopenedFileServesNothingOfTheFileBefore) {
  test::TempDir dir;
  test::WriteBytes(dir / "a", Pattern(1000));
  test::WriteBytes(dir / "b", {7, 8, 9});
  ByteFile file;
  file.OpenExisting(dir / "a");
  unsigned char buf[4];
  // Reading 4 of 1000 bytes leaves read-ahead data behind in the object. Close or the next open
  // has to drop it, or the read from "b" would return bytes of "a".
  ASSERT_EQ(file.Read(buf, 4), 4u);
  file.Close();
  file.OpenExisting(dir / "b");
  EXPECT_EQ(file.Read(buf, 4), 3u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[2], 9);
}

// Cutting has to come after the file is held. If opening itself cut it, a refused Create would
// already have emptied a file that someone else is using.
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
      // The refusal carries 5, the code for missing rights, and not the 32 that EWOULDBLOCK maps
      // to.
      EXPECT_EQ(e.code(), 5);
    }
    EXPECT_EQ(test::ReadBytes(dir / "f").size(), 3u);  // not cut
  }
  ByteFile file;
  // The holder went out of scope above and let go of the file, so the same call now succeeds and
  // cuts it to nothing.
  file.Create(dir / "f");
  EXPECT_EQ(file.Size(), 0);
}

// Overwrite leaves what Create would: the bytes written and nothing of the file before,
// whether closed, closed quietly or dropped, and whether the file was longer, shorter or
// missing; a held file is refused and left as it was.
TEST(ByteFile, OverwriteLeavesWhatWasWrittenOnly) {
  // Drop means that neither close is called and the destructor has to finish the work.
  enum class End { Close, Quietly, Drop };
  struct Case {
    std::size_t before;  // the file's length beforehand; 0: no file
    std::size_t written;
    End end;
  };
  // Where less is written than was there, the old tail must go: 70000 bytes over 100000 leave
  // 30000 to cut. Writing nothing over 70000 must leave an empty file, even when the object is
  // merely dropped.
  const Case cases[] = {{100000, 70000, End::Close}, {100000, 3, End::Quietly},
                        {5, 200000, End::Close},     {0, 70000, End::Close},
                        {70000, 0, End::Drop},       {100000, 100000, End::Drop}};
  for (const Case& c : cases) {
    test::TempDir dir;
    // The old content is one repeated byte, unlike the pattern, so any of it left behind shows up
    // in the comparison.
    if (c.before > 0) test::WriteBytes(dir / "f", test::Bytes(c.before, 0xAB));
    test::Bytes bytes = Pattern(c.written);
    {
      ByteFile file;
      file.Overwrite(dir / "f");
      // With nothing to write the length is 0 and data() may be null, which Write has to accept.
      file.Write(bytes.data(), bytes.size());
      if (c.end == End::Close) file.Close();
      if (c.end == End::Quietly) file.CloseQuietly();
    }
    EXPECT_TRUE(test::ReadBytes(dir / "f") == bytes) << c.before << " then " << c.written;
  }
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1, 2, 3});
  ByteFile holder;
  holder.OpenExisting(dir / "f");
  ByteFile second;
  EXPECT_THROW(second.Overwrite(dir / "f"), IoError);
  EXPECT_EQ(test::ReadBytes(dir / "f").size(), 3u);
}

TEST(ByteFile, FileWithoutWriteBitsIsReadOnlyForEveryone) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1});
  ::chmod((dir / "f").c_str(), 0444);
  ByteFile file;
  // The kernel lets root open a file of mode 0444 for writing, so the refusal holds for root only
  // if the layer looks at the write bits itself. OpenExisting is refused too, as it opens for
  // writing as well as reading.
  EXPECT_THROW(file.OpenExisting(dir / "f"), IoError);
  EXPECT_THROW(file.Create(dir / "f"), IoError);
  EXPECT_EQ(test::ReadBytes(dir / "f").size(), 1u);
}

TEST(ByteFile, RunningOutOfDescriptorsIsTooManyOpenFiles) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1});
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Keeps the files open so that descriptors run out. Growing the vector relocates open files, so
  // a ByteFile has to survive a move.
  std::vector<ByteFile> files;
  std::string text;
  rlimit tight = old;
  // 64 files cannot fit under 32 descriptors, so the loop is sure to fail before its end. If it
  // did not, text would stay empty and the check below would fail.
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
  // The limit applies to the whole process. The files are closed and the old limit is restored
  // before the check, so later tests do not run short.
  files.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(text, "Too many open files");
}

TEST(ByteFile, DeleteReportsFailureWithoutThrowing) {
  test::TempDir dir;
  test::WriteBytes(dir / "f", {1});
  EXPECT_TRUE(DeleteFileAt(dir / "f"));
  EXPECT_FALSE(DeleteFileAt(dir / "f"));
  // A directory is not a file to delete: the call returns false and the directory stays.
  EXPECT_FALSE(DeleteFileAt(dir.path().string()));
}

TEST(Process, MissingProgramIsCodeTwoAndExitStatusIsReturned) {
  try {
    RunAndWait({"ravek-no-such-program-anywhere"});
    ADD_FAILURE() << "started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code(), 2);
  }
  // The status is the raw one from wait, not an exit code, so it has to be taken apart with the W
  // macros.
  const int status = RunAndWait({"sh", "-c", "echo noise; exit 3"});
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(Process, ExitStatusesAreToldApart) {
  struct Case {
    const char* script;
    bool good;  // with exit codes 0 and 1 counting as success
    const char* description;
  };
  // $$ is the shell's own process id, so the shell itself dies of the signal. Had a command inside
  // it died instead, the shell would exit normally with a code above 128.
  const Case cases[] = {
      {"exit 0", true, "exit code 0"},
      {"exit 1", true, "exit code 1"},
      {"exit 2", false, "exit code 2"},
      {"exit 255", false, "exit code 255"},
      {"kill -9 $$", false, "killed by signal 9 (SIGKILL)"},
      {"kill -SEGV $$", false, "killed by signal 11 (SIGSEGV)"},
  };
  for (const auto& c : cases) {
    const int status = RunAndWait({"sh", "-c", c.script});
    EXPECT_EQ(EndedWell(status, 1), c.good) << c.script;
    EXPECT_EQ(ExitDescription(status), c.description) << c.script;
  }
}

TEST(Process, StopEndsARunningProgramAndReapsIt) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"sleep", "60"}, "killed by signal 15 (SIGTERM)"},
      // One that ignores the polite request is killed.
      {{"sh", "-c", "trap '' TERM; sleep 60 & wait"}, "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& [argv, description] : cases) {
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      // The pause also lets the second shell set its trap. A stop that came sooner would find
      // SIGTERM still in force, and the description would name signal 15 instead of 9.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const int status = RunAndWait(argv, &stop);
    stopper.join();
    // Half of the 60 seconds the programs sleep, so a run that ignored stop and waited for the end
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(ExitDescription(status), description);
  }
}

// A process started by one thread must not keep another thread's files locked: a file
// closed and opened again at once is never "Access denied" however often processes start.
TEST(Process, StartingProcessesNeverHoldsAnotherThreadsFiles) {
  test::TempDir dir;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // These two take places 0 and 1 in threads and the file threads 2 to 4; the joins below rely on
  // that order.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done) RunAndWait({"true"});
    });
  }
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the thread runs. It gives each
    // thread a path of its own, so the file threads never compete with one another.
    threads.emplace_back([&, t] {
      const std::string path = dir / ("f" + std::to_string(t));
      for (int i = 0; i < 1500; ++i) {
        try {
          ByteFile file;
          file.Create(path);
          file.Write("x", 1);
          file.Close();
          // The moment under test: a child that had inherited the descriptor would still hold the
          // file here, although this thread has closed it.
          file.OpenExisting(path);
          file.Close();
        } catch (const IoError& e) {
          // Every failure is counted but only the first is reported, which keeps thousands of
          // rounds from flooding the output.
          if (failures++ == 0) ADD_FAILURE() << e.what();
        }
      }
    });
  }
  // File threads are joined first, while processes are still being started. Joining thread 0
  // before done is set would wait forever.
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  done = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(failures, 0);
}

TEST(CommandLock, HoldsTheInputAgainstAnotherCommandButNotAgainstItsOwnRuns) {
  test::TempDir dir;
  const std::string input = dir / "a.bmp";
  test::WriteBytes(input, {1, 2, 3});
  {
    CommandLock first(input);
    // The command's own runs open the input as usual.
    ByteFile run;
    // Passes only because the command lock is separate from the hold a ByteFile has on its file;
    // with a single lock for both, a command would shut out its own runs.
    EXPECT_NO_THROW(run.OpenExisting(input));
    run.Close();
    // A second command, here or in another process, is refused.
    try {
      CommandLock second(input);
      ADD_FAILURE() << "a second command got the input";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "Access denied");
    }
    // The child sends its result back as text: the error's message if it was refused, "taken" if
    // it wrongly got the lock.
    EXPECT_EQ(test::InChild([&] {
                try {
                  CommandLock other(input);
                } catch (const IoError& e) {
                  return std::string(e.what());
                }
                return std::string("taken");
              }),
              "Access denied");
  }
  EXPECT_NO_THROW(CommandLock again(input));  // let go when the command ended
  // The lock needs an input that exists and does not create one.
  EXPECT_THROW(CommandLock missing(dir / "missing.bmp"), IoError);
}

}  // namespace
}  // namespace ravek::platform
