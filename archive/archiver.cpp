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
  try {
    platform::RunAndWait(ArchiverArguments(settings_, input));
  } catch (const platform::SpawnError& e) {
    throw std::runtime_error("Failed to execute " + ArchiverCommandLine(settings_, input) + " : " +
                             std::to_string(e.code()));
  }
  // The exit code is not examined: an archive that is missing shows up when it is opened.
  display.SetLabel(Label::Predictor, display.LabelText(Label::Predictor) + ", done!", true);
  display.SetLabel(Label::Status, " ", true);

  platform::ByteFile archive;
  archive.OpenExisting(display.InputPath() + settings_.ArcExt);
  const std::int64_t size = archive.Size();
  display.AppendLog(SizeLogEntry(predNo, size));
  archive.Close();
}

}  // namespace ravek
