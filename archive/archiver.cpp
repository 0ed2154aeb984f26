// SPDX-License-Identifier: MIT
#include "archive/archiver.hpp"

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

std::vector<std::string> ArchiverArguments(const ArchiverSettings& settings,
                                           const std::string& input) {
  std::vector<std::string> args = {"7za", "a", settings.ArcSwitch};
  args.insert(args.end(), kLiteralNameSwitches.begin(), kLiteralNameSwitches.end());
  for (auto& name : FileNames(settings, input)) args.push_back(std::move(name));
  return args;
}

std::string ArchiverCommandLine(const ArchiverSettings& settings, const std::string& input) {
  std::string line = "7za a " + settings.ArcSwitch;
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

void ArchivePacker::PackAndReport(Display& display, unsigned predNo) {
  const std::string input = display.InputPath();
  const std::string archive = input + settings_.ArcExt;
  // 7za follows a symbolic link at the archive's name and would pack a linked file's entries
  // along; the archive must be a plain file of its own, or nothing.
  platform::ClearLinksAt(archive);
  const platform::FileStamp before = platform::StampAt(archive);
  int status = 0;
  try {
    status = platform::RunAndWait(ArchiverArguments(settings_, input), stop_);
  } catch (const platform::SpawnError& e) {
    throw std::runtime_error("Failed to execute " + ArchiverCommandLine(settings_, input) + " : " +
                             std::to_string(e.code()));
  }
  if (!platform::EndedWell(status, kArchiverLastGoodExit)) {
    throw std::runtime_error("Archiver failed: " + ArchiverCommandLine(settings_, input) + " : " +
                             platform::ExitDescription(status));
  }
  display.SetLabel(Label::Predictor, display.LabelText(Label::Predictor) + ", done!", true);
  display.SetLabel(Label::Status, " ", true);

  // An archive that is just as it was before 7za ran is an earlier run's, not this one's.
  if (before.exists && platform::StampAt(archive) == before) {
    throw std::runtime_error("Archiver wrote no archive: " + ArchiverCommandLine(settings_, input));
  }
  platform::ByteFile file;
  file.OpenExisting(archive, platform::ByteFile::Links::Refuse);
  const std::int64_t size = file.Size();
  display.AppendLog(SizeLogEntry(predNo, size));
  file.Close();
}

}  // namespace ravek
