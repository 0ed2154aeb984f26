// SPDX-License-Identifier: MIT
// The archiving step with the real 7za, and with stand-ins on PATH where only they can show
// a fault: no archiver at all, one that writes nothing, one that records its arguments.
#include "archive/archiver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "engine/conversion.hpp"
#include "platform/byte_file.hpp"
#include "platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace ravek {
namespace {

using test::Bytes;

TEST(KilobyteFigure, IsWholeKilobytesPlusOne) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1}, {1023, 1}, {1024, 2}, {2047, 2}, {2048, 3}, {std::int64_t{3} << 30, 3145729}};
  for (const auto& [bytes, figure] : cases) EXPECT_EQ(KilobyteFigure(bytes), figure) << bytes;
  EXPECT_EQ(SizeLogEntry(7, 1024), "7: 2 ; ");
}

TEST(ArchiverCommand, NamesTheArchiveAndAllFourSideFiles) {
  ArchiverSettings settings{{"-t7z"}, ".7z", '"'};
  EXPECT_EQ(ArchiverCommandLine(settings, "D:\\img\\a.bmp"),
            "7za a -t7z -spd -- \"D:\\img\\a.bmp.7z\" \"D:\\img\\a.bmp1\" \"D:\\img\\a.bmp2\" "
            "\"D:\\img\\a.bmp3\" \"D:\\img\\a.bmp.header\"");
  settings = {{"-tzip"}, ".zip", '"'};
  EXPECT_EQ(ArchiverArguments(settings, "-x y.bmp"),
            (std::vector<std::string>{"7za", "a", "-tzip", "-spd", "--", "-x y.bmp.zip",
                                      "-x y.bmp1", "-x y.bmp2", "-x y.bmp3", "-x y.bmp.header"}));
  // A format of several switches: each its own argument, as a pasted command line has them.
  settings = {{"-t7z", "-m0=PPMd"}, ".ppmd.7z", '"'};
  EXPECT_EQ(ArchiverArguments(settings, "a.bmp")[3], "-m0=PPMd");
  EXPECT_EQ(ArchiverCommandLine(settings, "a.bmp").substr(0, 30),
            "7za a -t7z -m0=PPMd -spd -- \"a");
}

using test::PathPrefix;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { settings = {{"-t7z"}, ".7z", '"'}; }

  // One conversion run with its packing step on a file holding `content`.
  void Run(const std::string& name, const Bytes& content, unsigned predNo) {
    input = dir / name;
    test::WriteBytes(input, content);
    RunAgain(predNo);
  }
  void RunAgain(unsigned predNo) {
    display.input = input;
    state->PredNo = static_cast<std::uint8_t>(predNo);
    engine.ConvertAndPack();
  }
  // The archive's entries, extracted into a fresh folder: name -> content.
  std::map<std::string, Bytes> Extract(const std::string& archive) {
    extracted = std::make_unique<test::TempDir>();
    platform::RunAndWait({"7za", "x", "-spd", "-o" + extracted->path().string(), "--", archive});
    std::map<std::string, Bytes> entries;
    for (const auto& name : extracted->Entries())
      entries[name] = test::ReadBytes(*extracted / name);
    return entries;
  }
  // A stand-in archiver: a shell script named 7za in its own folder.
  std::string StandIn(const std::string& body) {
    const std::string path = bin / "7za";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return bin.path().string();
  }

  test::TempDir dir;
  test::TempDir bin;
  std::unique_ptr<test::TempDir> extracted;
  std::string input;
  std::unique_ptr<WorkingState> state = std::make_unique<WorkingState>();
  test::RecordingDisplay display;
  ArchiverSettings settings;
  ArchivePacker packer{settings};
  ConversionEngine engine{*state, display, packer};
};

TEST_F(ArchiveTest, EightBitImagePacksPlaneOneAndTheHeader) {
  Run("a.bmp", test::PatternBitmap8(6, 5), 2);
  const auto entries = Extract(input + ".7z");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("a.bmp1"), test::ReadBytes(input + "1"));
  EXPECT_EQ(entries.at("a.bmp.header"), test::ReadBytes(input + ".header"));
  EXPECT_EQ(display.predictor, "2, done!");
  EXPECT_EQ(display.status, " ");
  const auto size = std::filesystem::file_size(input + ".7z");
  EXPECT_EQ(display.log, "2: " + std::to_string(size / 1024 + 1) + " ; ");
  EXPECT_EQ(display.repaints, (std::vector<std::string>{"Status= > 2", "Predictor=2", "BPP=8",
                                                        "Predictor=2, done!", "Status= "}));
}

TEST_F(ArchiveTest, TwentyFourBitImageWithAnInterleavedPredictorPacksEmptyPlanesTooInEveryFormat) {
  for (const ArchiveFormat& format : ArchiveFormats()) {
    SCOPED_TRACE(format.name);
    settings = SettingsFor(format);
    Run("a.bmp", test::PatternBitmap24(5, 4), 3);
    const auto entries = Extract(input + settings.ArcExt);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.at("a.bmp1"), test::ReadBytes(input + "1"));
    EXPECT_TRUE(entries.at("a.bmp2").empty());
    EXPECT_TRUE(entries.at("a.bmp3").empty());
    EXPECT_EQ(entries.at("a.bmp.header").back(), 3);
  }
}

TEST_F(ArchiveTest, HostileNamesReachTheArchiverAsPlainFileNames) {
  const char* const names[] = {"with blanks.bmp", "quote\"d.bmp", "star*.bmp",  "what?.bmp",
                               "-leading.bmp",    "@list.bmp",    "ünïcødé.bmp"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    test::TempDir fresh;
    // Decoys that a wildcard, a switch or a list file would pull in or touch.
    test::WriteBytes(fresh / "list.bmp1", {1});
    test::WriteBytes(fresh / "starX.bmp1", {2});
    input = fresh / name;
    test::WriteBytes(input, test::PatternBitmap24(3, 3));
    RunAgain(0);
    const std::string base = std::filesystem::path(input).filename().string();
    const auto entries = Extract(input + ".7z");
    std::vector<std::string> entryNames;
    for (const auto& [entry, bytes] : entries) entryNames.push_back(entry);
    std::vector<std::string> expected = {base + ".header", base + "1", base + "2", base + "3"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entryNames, expected);
    std::vector<std::string> files = {base,       base + ".7z", base + ".header", base + "1",
                                      base + "2", base + "3",   "list.bmp1",      "starX.bmp1"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(fresh.Entries(), files);
    EXPECT_EQ(test::ReadBytes(fresh / "list.bmp1"), Bytes{1});
  }
}

TEST_F(ArchiveTest, SecondRunUpdatesTheArchiveInsteadOfReplacingIt) {
  Run("a.bmp", test::PatternBitmap24(4, 4), 0);
  // An entry that only the first archive has.
  test::WriteBytes(dir / "other.txt", {9});
  platform::RunAndWait({"7za", "a", "-t7z", "-spd", "--", input + ".7z", dir / "other.txt"});
  RunAgain(1);
  const auto entries = Extract(input + ".7z");
  EXPECT_EQ(entries.count("other.txt"), 1u);
  EXPECT_EQ(entries.at("a.bmp1"), test::ReadBytes(input + "1"));  // the second run's residuals
  EXPECT_EQ(entries.at("a.bmp.header").back(), 1);
}

TEST_F(ArchiveTest, MissingArchiverIsReportedWithTheWholeCommandLine) {
  test::TempDir empty;
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  input = dir / "a b.bmp";
  test::WriteBytes(input, test::PatternBitmap24(2, 2));
  display.input = input;
  std::string error;
  try {
    engine.ConvertAndPack();
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(error, "Failed to execute 7za a -t7z -spd -- \"" + input + ".7z\" \"" + input +
                       "1\" \"" + input + "2\" \"" + input + "3\" \"" + input + ".header\" : 2");
  EXPECT_EQ(display.predictor, "0");  // no ", done!"
  EXPECT_EQ(display.log, "");
  EXPECT_TRUE(test::Exists(input + "1") && test::Exists(input + ".header"));
}

// What the archiver did decides what is logged: the size of the archive it wrote in this
// run, or a failure that says so. An archive left by an earlier run is never measured.
TEST_F(ArchiveTest, OnlyAnArchiveThisRunWroteIsMeasured) {
  struct Case {
    const char* what;
    const char* body;   // the stand-in's script; $5 is the archive
    bool oldArchive;    // one left by an earlier run is there
    std::string error;  // "" when the run is measured
  };
  const Case cases[] = {
      {"exit 0 with an archive", "exec /usr/bin/7za \"$@\"", true, ""},
      {"exit 1 with an archive", "/usr/bin/7za \"$@\"; exit 1", false, ""},
      {"exit 0 without an archive", "exit 0", false, "File not found"},
      {"exit 0, the old archive untouched", "exit 0", true, "Archiver wrote no archive: "},
      {"exit 2, the old archive there", "exit 2", true, "Archiver failed: "},
      {"exit 2 after writing", "/usr/bin/7za \"$@\"; exit 2", false, "Archiver failed: "},
      {"killed by a signal", "kill -9 $$", true, "Archiver failed: "},
      {"the real 7za refusing a bad switch", "exec /usr/bin/7za a -tbogus \"$@\"", true,
       "Archiver failed: "},
  };
  const std::map<std::string, std::string> endings = {
      {"exit 2, the old archive there", " : exit code 2"},
      {"exit 2 after writing", " : exit code 2"},
      {"killed by a signal", " : killed by signal 9 (SIGKILL)"},
      {"the real 7za refusing a bad switch", " : exit code 7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir fresh;
    input = fresh / "a.bmp";
    test::WriteBytes(input, test::PatternBitmap24(6, 5));
    if (c.oldArchive) {
      test::WriteBytes(fresh / "old.txt", Bytes(5000, 1));
      platform::RunAndWait({"7za", "a", "-t7z", "-spd", "--", input + ".7z", fresh / "old.txt"});
    }
    const auto oldSize = c.oldArchive ? std::filesystem::file_size(input + ".7z") : 0;
    PathPrefix path(StandIn(c.body));
    display = {};
    std::string error;
    try {
      RunAgain(0);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      ASSERT_EQ(error, "");
      const auto size = std::filesystem::file_size(input + ".7z");
      EXPECT_EQ(display.log, SizeLogEntry(0, static_cast<std::int64_t>(size)));
      EXPECT_EQ(display.predictor, "0, done!");
      continue;
    }
    EXPECT_EQ(display.log, "");  // no figure at all
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    const std::string line = ArchiverCommandLine(settings, input);
    if (error != "File not found") {
      EXPECT_NE(error.find(line), std::string::npos) << error;
    }
    if (endings.count(c.what)) {
      EXPECT_EQ(error.substr(error.size() - endings.at(c.what).size()), endings.at(c.what));
    }
    // Neither a failed archiver nor one that left the old archive as it was marks the run done.
    if (endings.count(c.what) || c.error == "Archiver wrote no archive: ") {
      EXPECT_EQ(display.predictor, "0");
    }
    if (c.oldArchive && std::string(c.body) == "exit 2") {
      EXPECT_EQ(std::filesystem::file_size(input + ".7z"), oldSize);  // left as it was
    }
  }
}

TEST_F(ArchiveTest, ArchiveThatCannotBeOpenedIsAccessDenied) {
  input = dir / "a.bmp";
  test::WriteBytes(input, test::PatternBitmap24(2, 2));
  test::WriteBytes(input + ".7z", {});
  platform::ByteFile holder;  // another program holds the archive
  holder.OpenExisting(input + ".7z");
  PathPrefix path(StandIn("echo x >> \"$5\""));  // 7za writes it, but cannot be measured
  EXPECT_THROW(RunAgain(0), platform::IoError);
  EXPECT_EQ(display.log, "");
}

TEST_F(ArchiveTest, ArchiverReceivesItsArgumentsOneByOne) {
  const std::string record = bin / "args";
  PathPrefix path(
      StandIn("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'; : > \"$5\""));
  Run("x \"y\".bmp", test::PatternBitmap24(2, 2), 0);
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  auto expected = ArchiverArguments(settings, input);
  expected.erase(expected.begin());  // the program name
  EXPECT_EQ(args, expected);
  EXPECT_EQ(display.log, "0: 1 ; ");
}

}  // namespace
}  // namespace ravek
