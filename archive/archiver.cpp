// SPDX-License-Identifier: MIT
#include "archive/archiver.hpp"

#include <filesystem>
#include <stdexcept>

#include "engine/conversion.hpp"
#include "platform/byte_file.hpp"
#include "platform/process.hpp"

namespace ravek {
namespace {

// The archive first, then the side files, in the order 1, 2, 3, header. All four side files
// are named whatever the image: 7za passes over the ones that do not exist.
std::vector<std::string> FileNames(const ArchiverSettings& settings, const std::string& input) {
  return {input + settings.ArcExt, PlaneFileName(input, 1), PlaneFileName(input, 2),
          PlaneFileName(input, 3), HeaderFileName(input)};
}

// -spd: no wildcards in names; --: nothing after it is a switch or a list file ("@...").
const std::vector<std::string> kLiteralNameSwitches = {"-spd", "--"};

}  // namespace

ArchiverSettings SettingsFor(const ArchiveFormat& format) {
  ArchiverSettings settings;
  for (const std::string_view sw : format.switches) {
    if (!sw.empty()) settings.ArcSwitch.emplace_back(sw);
  }
  settings.ArcExt = format.extension;
  return settings;
}

std::vector<std::string> ArchiverArguments(const ArchiverSettings& settings,
                                           const std::string& input) {
  std::vector<std::string> args = {"7za", "a"};
  args.insert(args.end(), settings.ArcSwitch.begin(), settings.ArcSwitch.end());
  args.insert(args.end(), kLiteralNameSwitches.begin(), kLiteralNameSwitches.end());
  for (auto& name : FileNames(settings, input)) args.push_back(std::move(name));
  return args;
}

std::string ArchiverCommandLine(const ArchiverSettings& settings, const std::string& input) {
  std::string line = "7za a";
  for (const auto& sw : settings.ArcSwitch) {
    line += ' ';
    line += sw;
  }
  for (const auto& sw : kLiteralNameSwitches) line += " " + sw;
  for (const auto& name : FileNames(settings, input)) {
    line += ' ';
    line += settings.QuoteCh;
    line += name;
    line += settings.QuoteCh;
  }
  return line;
}

std::int64_t KilobyteFigure(std::int64_t bytes) { return bytes / 1024 + 1; }

std::string SizeLogEntry(unsigned predNo, std::int64_t archiveBytes) {
  return std::to_string(predNo) + ": " + std::to_string(KilobyteFigure(archiveBytes)) + " ; ";
}

void RunArchiver(const ArchiverSettings& settings, const std::string& input,
                 const std::atomic<bool>* stop, double* cpu) {
  const std::string archive = input + settings.ArcExt;
  // 7za follows a symbolic link at the archive's name and would pack a linked file's entries
  // along; the archive must be a plain file of its own, or nothing.
  platform::ClearLinksAt(archive);
  const platform::FileStamp before = platform::StampAt(archive);
  int status = 0;
  try {
    status = platform::RunAndWait(ArchiverArguments(settings, input), stop, cpu);
  } catch (const platform::SpawnError& e) {
    throw std::runtime_error("Failed to execute " + ArchiverCommandLine(settings, input) + " : " +
                             std::to_string(e.code()));
  }
  if (!platform::EndedWell(status, kArchiverLastGoodExit)) {
    throw std::runtime_error("Archiver failed: " + ArchiverCommandLine(settings, input) + " : " +
                             platform::ExitDescription(status));
  }
  // An archive that is just as it was before 7za ran is an earlier run's, not this one's.
  if (before.exists && platform::StampAt(archive) == before) {
    throw std::runtime_error("Archiver wrote no archive: " + ArchiverCommandLine(settings, input));
  }
}

void ExtractArchive(const ArchiverSettings& settings, const std::string& input,
                    const std::string& into, double* cpu) {
  // -y: overwrite without asking; -o: the folder, written with the switch as 7za wants it.
  // 7za runs in the folder and is told "-o.": it would put the archive's name in place of a
  // '*' in a folder's name, and extract elsewhere.
  std::filesystem::create_directories(into);
  const std::vector<std::string> args = {
      "7za",
      "x",
      "-y",
      "-spd",
      "-o.",
      "--",
      std::filesystem::absolute(input + settings.ArcExt).string()};
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  int status = 0;
  try {
    status = platform::RunAndWait(args, nullptr, cpu, into);
  } catch (const platform::SpawnError& e) {
    throw std::runtime_error("Failed to execute " + line + " : " + e.what());  // the lab's only
  }
  if (!platform::EndedWell(status, kArchiverLastGoodExit)) {
    throw std::runtime_error("Archiver failed: " + line + " : " +
                             platform::ExitDescription(status));
  }
}

std::int64_t ArchiveSize(const ArchiverSettings& settings, const std::string& input) {
  platform::ByteFile file;
  file.OpenExisting(input + settings.ArcExt, platform::ByteFile::Links::Refuse);
  const std::int64_t size = file.Size();
  file.Close();
  return size;
}

void ArchivePacker::PackAndReport(Display& display, unsigned predNo) {
  const std::string input = display.InputPath();
  RunArchiver(settings_, input, stop_);
  display.SetLabel(Label::Predictor, display.LabelText(Label::Predictor) + ", done!", true);
  display.SetLabel(Label::Status, " ", true);
  display.AppendLog(SizeLogEntry(predNo, ArchiveSize(settings_, input)));
}

}  // namespace ravek
