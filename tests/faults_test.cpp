// SPDX-License-Identifier: MIT
// Bad input, faults of the machine and hostile names. Whatever happens, a run shows its
// message or error, never writes to the input, and creates or cuts no file but its own side
// files and archive.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "archive/archiver.hpp"
#include "engine/conversion.hpp"
#include "engine/predictors.hpp"
#include "platform/byte_file.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace ravek {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A fresh start-up of the headless parts, archiving with the real 7za by default.
struct Tool {
  std::unique_ptr<WorkingState> state = std::make_unique<WorkingState>();
  test::RecordingDisplay display;
  ArchiverSettings settings{{"-t7z"}, ".7z", '"'};
  ArchivePacker archiver{settings};
  test::CountingPacker counter;
  ConversionEngine engine;
  explicit Tool(bool realArchiver = true)
      : engine(*state, display, realArchiver ? static_cast<Packer&>(archiver) : counter) {}

  // "" when the run ended normally, else the error's text.
  std::string Run(const std::string& input, unsigned predNo) {
    display.input = input;
    state->PredNo = static_cast<std::uint8_t>(predNo);
    try {
      engine.ConvertAndPack();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

// What a folder holds, and the input's bytes and modification time, before a run.
class Witness {
 public:
  explicit Witness(const std::string& input)
      : input_(input), folder_(fs::path(input).parent_path()) {
    before_ = Names();
    bytes_ = test::ReadBytes(input);
    mtime_ = Mtime();
  }
  // The input is untouched and nothing but its side files and archive appeared.
  void Check() const {
    EXPECT_EQ(test::ReadBytes(input_), bytes_) << "the input changed";
    EXPECT_EQ(Mtime(), mtime_) << "the input was written";
    const std::string base = fs::path(input_).filename().string();
    const std::set<std::string> own = {base + "1",       base + "2",   base + "3",
                                       base + ".header", base + ".7z", base + ".zip"};
    for (const auto& name : Names()) {
      if (!before_.count(name)) {
        EXPECT_TRUE(own.count(name)) << "created " << name;
      }
    }
  }

 private:
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_))
      names.insert(e.path().filename().string());
    return names;
  }
  std::int64_t Mtime() const {  // nanoseconds
    struct stat st {};
    ::stat(input_.c_str(), &st);
    return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  std::string input_;
  fs::path folder_;
  std::set<std::string> before_;
  Bytes bytes_;
  std::int64_t mtime_ = 0;
};

bool Supported(const Bytes& file) { return file.size() >= 54 && (file[28] == 8 || file[28] == 24); }

TEST(MalformedBitmaps, EveryBitCountIsConvertedOrSkipped) {
  test::TempDir dir;
  const std::string input = dir / "a.bmp";
  Tool tool(false);
  for (int bits = 0; bits < 512; bits += (bits < 256 ? 1 : 17)) {
    SCOPED_TRACE(bits);
    test::WriteBytes(input, test::Bitmap(3, 2, static_cast<std::uint16_t>(bits), Bytes(24, 7)));
    tool.display = {};
    EXPECT_EQ(tool.Run(input, 14), "");
    const bool converts = (bits & 0xFF) == 8 || (bits & 0xFF) == 24;
    EXPECT_EQ(tool.display.log, converts ? "" : "Skipped");
  }
}

TEST(MalformedBitmaps, OddWidthsAndTruncationsConvertWithEveryPredictor) {
  struct Case {
    std::uint32_t width;
    std::uint16_t bits;
    std::size_t dataBytes;
  };
  const Case cases[] = {{0, 24, 100},        {1, 24, 100},       {2, 24, 100},
                        {3, 8, 100},         {21845, 24, 70000}, {21846, 24, 140000},
                        {65535, 24, 400000}, {65535, 8, 70000},  {65536, 24, 100}};
  test::TempDir dir;
  const std::string input = dir / "a.bmp";
  Tool tool(false);
  for (const auto& c : cases) {
    for (std::size_t cut : {c.dataBytes, c.dataBytes / 3, std::size_t{1}}) {
      SCOPED_TRACE("width " + std::to_string(c.width) + " bits " + std::to_string(c.bits) +
                   " data " + std::to_string(cut));
      Bytes data(cut);
      for (std::size_t i = 0; i < cut; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
      test::WriteBytes(input, test::Bitmap(c.width, 1, c.bits, data));
      for (unsigned p = 0; p < 20; ++p) ASSERT_EQ(tool.Run(input, p), "") << PredictorName(p);
    }
  }
}

TEST(MalformedBitmaps, TruncatedHeadersAreSkipped) {
  test::TempDir dir;
  const std::string input = dir / "a.bmp";
  const Bytes whole = test::PatternBitmap24(3, 2);
  Tool tool(false);
  for (std::size_t length = 0; length <= 60; ++length) {
    SCOPED_TRACE(length);
    test::WriteBytes(input, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    tool.display = {};
    Witness witness(input);
    EXPECT_EQ(tool.Run(input, 0), "");
    EXPECT_EQ(tool.display.log, length < 54 ? "Skipped" : "");
    witness.Check();
  }
}

TEST(MalformedBitmaps, ConformanceImagesAreConvertedOrSkippedAndArchived) {
  const std::string suite = test::BmpSuiteDir();
  if (suite.empty()) GTEST_SKIP() << "the BMP conformance images are not beside the project";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(suite)) {
    if (entry.path().extension() != ".bmp") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    test::TempDir dir;
    const std::string input = dir / entry.path().filename().string();
    fs::copy_file(entry.path(), input);
    fs::permissions(input, fs::perms::owner_read | fs::perms::owner_write);  // the copy is ours
    const Bytes content = test::ReadBytes(input);
    Witness witness(input);
    Tool tool;
    for (unsigned p : {0u, 4u, 8u, 14u, 19u}) {
      tool.display = {};
      ASSERT_EQ(tool.Run(input, p), "");
      if (Supported(content)) {
        EXPECT_NE(tool.display.log.find(" ; "), std::string::npos) << tool.display.log;
      } else {
        EXPECT_EQ(tool.display.log, "Skipped");
      }
    }
    witness.Check();
  }
  EXPECT_GT(files, 50);
}

// ---------------------------------------------------------------------------------------------
// Faults of the machine.

std::string Skip(const std::string& why) { return "SKIP: " + why; }

#define SKIP_IF_CHILD_SKIPPED(answer) \
  if ((answer).rfind("SKIP: ", 0) == 0) GTEST_SKIP() << (answer).substr(6)

TEST(Faults, InputHeldByAnotherProcessIsAccessDenied) {
  test::TempDir dir;
  const std::string input = dir / "a.bmp";
  test::WriteBytes(input, test::PatternBitmap24(4, 4));
  test::HeldInChild holder([&](const std::function<void()>& whileHeld) {
    platform::ByteFile file;
    file.OpenExisting(input);
    whileHeld();
  });
  ASSERT_TRUE(holder.Holding());
  Tool tool;
  EXPECT_EQ(tool.Run(input, 0), "Access denied");
  EXPECT_FALSE(test::Exists(input + ".header"));
  holder.Release();
  EXPECT_EQ(tool.Run(input, 0), "");  // and once it is let go, the next command works
}

TEST(Faults, FolderWithoutWritePermissionIsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the unprivileged user";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string input = dir / "a.bmp";
  test::WriteBytes(input, test::PatternBitmap24(4, 4));
  ::chmod(input.c_str(), 0666);
  const std::string answer = test::InChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return Skip("cannot become user 65534");
    }
    return Tool().Run(input, 0);
  });
  SKIP_IF_CHILD_SKIPPED(answer);
  EXPECT_EQ(answer, "Access denied");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.bmp"});
}

TEST(Faults, TooManyOpenFiles) {
  test::TempDir dir;
  const std::string input = dir / "a.bmp";
  test::WriteBytes(input, test::PatternBitmap24(4, 4));
  const std::string answer = test::InChild([&] {
    // Room for the input and the header file, none for the first plane file: new descriptors
    // take the lowest free numbers, and the limit bars the third of them.
    int free = 0;
    int third = 0;
    for (int fd = 0; fd < 4096 && free < 3; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1) {
        ++free;
        third = fd;
      }
    }
    rlimit limit{static_cast<rlim_t>(third), static_cast<rlim_t>(third)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Skip("cannot lower the descriptor limit");
    Tool tool(false);
    return tool.Run(input, 0);
  });
  SKIP_IF_CHILD_SKIPPED(answer);
  EXPECT_EQ(answer, "Too many open files");
}

// A tmpfs of 64 KiB in a private mount namespace, so that nothing outside sees it.
std::string WithSmallDisk(const std::string& folder, const std::function<std::string()>& body) {
  return test::InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return Skip("no private mount namespace here");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return Skip("mounting a tmpfs is not allowed here");
    }
    return body();
  });
}

TEST(Faults, FullDiskDuringThePlaneFilesAndDuringTheArchive) {
  test::TempDir dir;
  const std::string disk = dir / "disk";
  fs::create_directory(disk);
  std::string answers[2];
  const std::size_t sizes[2] = {40000, 22000};  // planes do not fit / planes fit, archive not
  for (int i = 0; i < 2; ++i) {
    answers[i] = WithSmallDisk(disk, [&] {
      const std::string input = disk + "/a.bmp";
      Bytes noise(sizes[i]);
      std::uint32_t x = 1;
      for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
      test::WriteBytes(input, test::Bitmap(static_cast<std::uint32_t>(sizes[i] / 3), 1, 24, noise));
      Tool tool;
      return tool.Run(input, 0) + "|" + tool.display.predictor;
    });
  }
  SKIP_IF_CHILD_SKIPPED(answers[0]);
  EXPECT_EQ(answers[0], "Unknown Run-Time error : 112|0");
  // 7za fails with exit code 2: a failure, never a figure, and the run is not marked done.
  EXPECT_EQ(answers[1].substr(0, 17), "Archiver failed: ");
  EXPECT_NE(answers[1].find(" : exit code 2|0"), std::string::npos) << answers[1];
}

// ---------------------------------------------------------------------------------------------
// Names.

TEST(Names, LongNamesAreRefusedByTheFileSystemAndLongPathsWork) {
  test::TempDir dir;
  // A 254-character name: the side files' names are too long for the file system.
  const std::string longName = dir / (std::string(250, 'n') + ".bmp");
  test::WriteBytes(longName, test::PatternBitmap24(2, 2));
  Tool tool;
  EXPECT_EQ(tool.Run(longName, 0), "Unknown Run-Time error : 206");
  EXPECT_EQ(dir.Entries().size(), 1u);  // nothing else was created

  // A path of more than 255 characters in all is passed whole, never cut.
  fs::path deep = dir.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const std::string input = (deep / "b.bmp").string();
  ASSERT_GT(input.size(), 255u);
  test::WriteBytes(input, test::PatternBitmap24(2, 2));
  Witness witness(input);
  EXPECT_EQ(tool.Run(input, 0), "");
  EXPECT_TRUE(test::Exists(input + ".7z"));
  witness.Check();
}

// Whatever stands at the name of a side file or of the archive, a run never writes through
// it: what a link points to stays as it was, and the run measures its own archive or fails.
TEST(Names, LinksAndOddEntriesAtOutputNamesAreNeverWrittenThrough) {
  enum Kind { SymbolicLink, HardLink, DanglingLink, Folder, Fifo };
  const char* const kindNames[] = {"symbolic link", "hard link", "dangling link", "folder", "FIFO"};
  for (const char* suffix : {"1", "2", "3", ".header", ".7z"}) {
    for (Kind kind : {SymbolicLink, HardLink, DanglingLink, Folder, Fifo}) {
      SCOPED_TRACE(std::string(suffix) + ", " + kindNames[kind]);
      test::TempDir dir, elsewhere;
      const std::string input = dir / "img.bmp";
      const std::string at = input + suffix;
      test::WriteBytes(input, test::PatternBitmap24(9, 7));
      const Bytes decoy = {'d', 'e', 'c', 'o', 'y'};
      test::WriteBytes(elsewhere / "decoy", decoy);
      switch (kind) {
        case SymbolicLink:
          fs::create_symlink(elsewhere / "decoy", at);
          break;
        case HardLink:
          fs::create_hard_link(elsewhere / "decoy", at);
          break;
        case DanglingLink:
          fs::create_symlink(elsewhere / "nothing", at);
          break;
        case Folder:
          fs::create_directory(at);
          break;
        case Fifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
          break;
      }
      Tool tool;
      const std::string error = tool.Run(input, 14);  // planar: every side file is written
      EXPECT_EQ(test::ReadBytes(elsewhere / "decoy"), decoy);
      EXPECT_FALSE(test::Exists(elsewhere / "nothing"));
      if (kind == Folder) {
        // A folder is refused as before: by the file layer, or by 7za, which cannot write it.
        if (std::string(suffix) == ".7z") {
          EXPECT_EQ(error.substr(0, 17), "Archiver failed: ") << error;
        } else {
          EXPECT_EQ(error, "Access denied");
        }
        EXPECT_EQ(tool.display.log, "");
        continue;
      }
      ASSERT_EQ(error, "");
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
      EXPECT_EQ(tool.display.log, SizeLogEntry(14, static_cast<std::int64_t>(st.st_size)));
      // The side file is the run's own: 9 x 7 samples a plane, plane 1 with a padding byte a row.
      const std::map<std::string, std::size_t> sizes = {
          {"1", 70}, {"2", 63}, {"3", 63}, {".header", 55}};
      if (sizes.count(suffix)) {
        EXPECT_EQ(test::ReadBytes(at).size(), sizes.at(suffix));
      }
    }
  }
}

// Only regular files are inputs: anything else is refused at once, before a side file exists.
TEST(Names, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "Access denied"},
      {"link to a character device",
       [](const std::string& p) { fs::create_symlink("/dev/urandom", p); }, "Access denied"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, "Access denied"},
      // An empty file is a file: it has no header, so it takes the unsupported-type path.
      {"empty file", [](const std::string& p) { test::WriteBytes(p, {}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string input = dir / "x.bmp";
    c.make(input);
    // In a child with an alarm: a run that waits for a writer fails the test instead of
    // hanging it.
    const std::string answer = test::InChild([&] {
      ::alarm(20);
      Tool tool;
      const std::string error = tool.Run(input, 0);
      return error + "|" + tool.display.log;
    });
    EXPECT_EQ(answer, c.error + (c.error.empty() ? "|Skipped" : "|"));
    const bool refused = !c.error.empty();
    EXPECT_EQ(test::Exists(input + ".header"), !refused);
  }
}

}  // namespace
}  // namespace ravek
