// SPDX-License-Identifier: MIT
// Packing the side files with the console archiver 7za and logging the archive's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/formats.hpp"
#include "engine/ports.hpp"

namespace ravek {

// Set by the run control for each Go command, read here.
struct ArchiverSettings {
  std::vector<std::string> ArcSwitch;  // the format's switches: "-t7z", or "-tzip", ...
  std::string ArcExt;                  // ".7z" or ".zip"
  char QuoteCh = '"';                  // encloses every file name on the shown command line
};

// The settings of one of the formats.
ArchiverSettings SettingsFor(const ArchiveFormat& format);

// The archiver's arguments: "7za", "a", the format's switches, then the switches that make every
// name a plain file name (no wildcards, no switches, no list files), then the archive and
// the four side files, each one argument whatever it contains.
std::vector<std::string> ArchiverArguments(const ArchiverSettings& settings,
                                           const std::string& input);
// The same as one text, each name enclosed in QuoteCh: what an error message shows.
std::string ArchiverCommandLine(const ArchiverSettings& settings, const std::string& input);

// The logged figure: whole kilobytes plus one (0 bytes give 1, 1,024 give 2).
std::int64_t KilobyteFigure(std::int64_t bytes);
// "<predNo>: <figure> ; "
std::string SizeLogEntry(unsigned predNo, std::int64_t archiveBytes);

// 7za's exit codes 0 (done) and 1 (done with a warning, such as a named file that does not
// exist: planes 2 and 3 of an 8-bit image) count as success; anything else is a failure.
inline constexpr int kArchiverLastGoodExit = 1;

// Runs 7za on the side files of `input` and waits for it; `stop`, when given, ends a running
// 7za as soon as it becomes true (the run then fails). Throws "Failed to execute <command
// line> : <code>" when 7za cannot be started, "Archiver failed: <command line> : exit code N"
// (or ": killed by signal N (SIGNAME)") when it fails, and "Archiver wrote no archive:
// <command line>" when it reports success but left an older archive as it was.
// `cpu`, when given, gets 7za's CPU time.
void RunArchiver(const ArchiverSettings& settings, const std::string& input,
                 const std::atomic<bool>* stop = nullptr, double* cpu = nullptr);
// Extracts the archive of `input` into the folder `into` (made if need be) and waits for 7za:
// what a reader of the archive does. Throws "Archiver failed: ..." as RunArchiver does.
void ExtractArchive(const ArchiverSettings& settings, const std::string& input,
                    const std::string& into, double* cpu = nullptr);
// The size of the archive of `input`, opened without following a link: platform::IoError
// when it cannot be opened or measured ("File not found" when there is none).
std::int64_t ArchiveSize(const ArchiverSettings& settings, const std::string& input);

class ArchivePacker : public Packer {
 public:
  // `stop`, when given, ends a running 7za as soon as it becomes true (the run then fails).
  explicit ArchivePacker(const ArchiverSettings& settings, const std::atomic<bool>* stop = nullptr)
      : settings_(settings), stop_(stop) {}
  // Runs 7za and waits for it (RunArchiver), marks the run as done, measures the archive
  // (ArchiveSize) and appends its entry to the size log. Only an archive this run's 7za wrote
  // is marked done and measured.
  void PackAndReport(Display& display, unsigned predNo) override;

 private:
  const ArchiverSettings& settings_;
  const std::atomic<bool>* stop_;
};

}  // namespace ravek
