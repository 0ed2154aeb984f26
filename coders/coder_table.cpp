// SPDX-License-Identifier: MIT
#include "coders/coder_table.hpp"

#include <deque>
#include <mutex>

#include "coders/context_entropy.hpp"
#include "coders/entropy.hpp"
#include "coders/image_codecs.hpp"
#include "coders/stream_coders.hpp"

namespace ravek::coders {
namespace {

using K = CoderKind;

// The library coders. The 7za formats come from their own table, ahead of these.
std::vector<Coder> LibraryRows() {
  // The settings and command texts keep {level}, {e} and {extreme} unfilled here, because AllRows
  // and CoderByName each put their own values in through Expanded. Order matters: it is the
  // catalogue's order after the 7za formats, and EntropyRow takes the first entropy row. The three
  // jpegls-hp rows share the functions of jpegls and differ from one another in level, which is
  // the number of the transform.
  return {
      {.name = "xz",
       .kind = K::Stream,
       .settings = "preset {level}{extreme}, .xz container, CRC64 check",
       .level = 9,
       .extreme = true,
       .minLevel = 0,
       .maxLevel = 9,
       .command = "xz -{level}{e} -k FILE",
       .version = XzVersion,
       .compress = XzCompress,
       .decompress = XzDecompress},
      {.name = "zstd",
       .kind = K::Stream,
       .settings = "level {level}, long matching (window log 27), content size and checksum",
       .level = 19,
       .window = 27,
       .minLevel = 1,
       .maxLevel = 19,
       .command = "zstd -{level} --long FILE",
       .version = ZstdVersion,
       .compress = ZstdCompress,
       .decompress = ZstdDecompress},
      {.name = "brotli",
       .kind = K::Stream,
       .settings = "quality {level}, window log 24, generic mode, raw stream",
       .level = 11,
       .window = 24,
       // Qualities 0 and 1 code the input in the pieces it is handed, which the tool's are not.
       .minLevel = 2,
       .maxLevel = 11,
       .command = "brotli -q {level} -w 24 FILE",
       .version = BrotliVersion,
       .compress = BrotliCompress,
       .decompress = BrotliDecompress},
      {.name = "bzip2",
       .kind = K::Stream,
       .settings = "{level}00k blocks, work factor 30",
       .level = 9,
       .minLevel = 1,
       .maxLevel = 9,
       .command = "bzip2 -{level} -k FILE",
       .version = Bzip2Version,
       .compress = Bzip2Compress,
       .decompress = Bzip2Decompress},
      {.name = "png",
       .kind = K::Image,
       .settings = "zlib level {level}, adaptive filtering (all filters), palette at 1/2/4/8 bits",
       .level = 9,
       .minLevel = 0,
       .maxLevel = 9,
       .version = PngVersion,
       .encode = PngEncode,
       .decode = PngDecode},
      {.name = "jpegls",
       .kind = K::Image,
       .settings = "lossless (NEAR 0), line interleaved, palette images as RGB",
       .version = JpeglsVersion,
       .encode = JpeglsEncode,
       .decode = JpeglsDecode},
      // JPEG-LS with a colour transform before it: an extension of the standard (HP's, as
      // CharLS writes it in an APP8 segment), which a baseline decoder does not undo.
      {.name = "jpegls-hp1",
       .kind = K::Image,
       .settings = "as jpegls, RGB through the colour transform HP{level} (an extension: "
                   "R - G, G, B - G modulo the range), grey as jpegls",
       .level = 1,
       .version = JpeglsVersion,
       .encode = JpeglsEncode,
       .decode = JpeglsDecode},
      {.name = "jpegls-hp2",
       .kind = K::Image,
       .settings = "as jpegls, RGB through the colour transform HP{level} (an extension: "
                   "R - G, G, B - (R + G) / 2 modulo the range), grey as jpegls",
       .level = 2,
       .version = JpeglsVersion,
       .encode = JpeglsEncode,
       .decode = JpeglsDecode},
      {.name = "jpegls-hp3",
       .kind = K::Image,
       .settings = "as jpegls, RGB through the colour transform HP{level} (an extension: "
                   "a reversible lifting of R - G, B - G and G), grey as jpegls",
       .level = 3,
       .version = JpeglsVersion,
       .encode = JpeglsEncode,
       .decode = JpeglsDecode},
      {.name = "webp",
       .kind = K::Image,
       .settings = "lossless, method {level}, quality 100, exact, grey and palette images as RGB",
       .level = 6,
       .minLevel = 0,
       .maxLevel = 6,
       .version = WebpVersion,
       .encode = WebpEncode,
       .decode = WebpDecode},
      {.name = "jxl",
       .kind = K::Image,
       .settings = "lossless (distance 0), effort {level}, palette images as RGB",
       .level = 7,
       .minLevel = 1,
       .maxLevel = 9,
       .version = JxlVersion,
       .encode = JxlEncode,
       .decode = JxlDecode},
      {.name = "jxl-e9",
       .kind = K::Image,
       .settings = "lossless (distance 0), effort {level}, palette images as RGB",
       .level = 9,
       .version = JxlVersion,
       .encode = JxlEncode,
       .decode = JxlDecode},
      {.name = "j2k",
       .kind = K::Image,
       .settings = "reversible 5/3, RCT, 6 resolutions, one tile, one layer, J2K codestream, "
                   "palette images as RGB",
       .version = J2kVersion,
       .encode = J2kEncode,
       .decode = J2kDecode},
      {.name = "entropy",
       .kind = K::Entropy,
       .settings = "zero order, each side file with its own byte frequencies",
       .version = EntropyVersion},
      {.name = "entropy-ctx",
       .kind = K::Entropy,
       .settings = "adaptive, contexts from the residuals left and above (8; 16 for 16-bit "
                   "residuals, their categories and raw bits), header and choices adaptive "
                   "order-0",
       .version = ContextEntropyVersion},
  };
}

// "7za a -t7z ARCHIVE FILES"
std::string ArchiverCommand(const ArchiveFormat& format) {
  std::string command = "7za a";
  for (const std::string_view sw : format.switches) {
    // An empty switch would leave two spaces in a row in the command shown.
    if (sw.empty()) continue;
    command += ' ';
    command += sw;  // appended: GCC 12 warns falsely (-Wrestrict) on " " + string in Release
  }
  return command + " ARCHIVE FILES";
}

// Built anew rather than replaced in place: GCC 12 warns falsely (-Wrestrict) on the latter in
// Release builds.
void Replace(std::string& text, std::string_view from, std::string_view to) {
  // Copies the stretches between matches and puts `to` in place of each match; text without a
  // match comes out unchanged. `from` must not be empty: find would then match at `at` without
  // moving on, and the loop would not end.
  std::string out;
  std::size_t at = 0;
  // The search resumes behind the match in the old text, so what was put in is not searched again.
  // In "xz -{level}{e} -k FILE" the match for {level} is at 4, and the next search starts at 11,
  // on {e}.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// The row with its level written into its settings and command.
Coder Expanded(Coder row) {
  // For xz at level 9 with extreme set, the command becomes "xz -9e -k FILE" and the settings
  // begin "preset 9 extreme,"; at level 6 without it, "xz -6 -k FILE" and "preset 6,". Once
  // filled, the texts no longer follow a change of level, so level and extreme must be final
  // before this call.
  for (std::string* text : {&row.settings, &row.command}) {
    Replace(*text, "{level}", std::to_string(row.level));
    Replace(*text, "{e}", row.extreme ? "e" : "");
    Replace(*text, "{extreme}", row.extreme ? " extreme" : "");
  }
  return row;
}

std::vector<Coder> AllRows() {
  std::vector<Coder> rows;
  for (const ArchiveFormat& f : ArchiveFormats()) {
    // The row keeps the address of the format, not a copy, so the elements of ArchiveFormats()
    // have to outlive the catalogue.
    rows.push_back({.name = std::string(f.name),
                    .kind = K::Archive,
                    .settings = std::string(f.settings),
                    .format = &f,
                    .command = ArchiverCommand(f)});
  }
  for (Coder& row : LibraryRows()) rows.push_back(Expanded(std::move(row)));
  return rows;
}

}  // namespace

CoderError::CoderError(std::string_view coder, std::string_view what)
    : std::runtime_error(std::string(coder) + ": " + std::string(what)) {}

// The switch has no default, so a compiler can point out a kind added to the enum but not here.
// Entropy leaves the switch for the last return, which gives every path a value.
std::string_view KindName(CoderKind kind) {
  switch (kind) {
    case CoderKind::Archive:
      return "7za format";
    case CoderKind::Stream:
      return "stream";
    case CoderKind::Image:
      return "image codec";
    case CoderKind::Entropy:
      break;
  }
  return "entropy";
}

std::span<const Coder> Coders() {
  // Built on the first call, which the language makes safe across threads, and not changed
  // afterwards. Pointers to its rows, as the lookups below return them, therefore stay good until
  // the program ends.
  static const std::vector<Coder> rows = AllRows();
  return rows;
}

// A catalogue name wins; otherwise the name is read as a base and a level, and a row for that
// level is made on first request. Returns nullptr for a name that fits neither. "xz" is the
// extreme preset 9, while "xz:9" is the plain one and "xz:9e" a row of its own.
const Coder* CoderByName(std::string_view name) {
  for (const Coder& coder : Coders()) {
    if (coder.name == name) return &coder;
  }
  // "base:N", or "base:Ne" for the extreme variant of a row that has one.
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const std::string_view base = name.substr(0, colon);
  std::string_view level = name.substr(colon + 1);
  const bool extreme = !level.empty() && level.back() == 'e';
  if (extreme) level.remove_suffix(1);
  // At most three digits and nothing else, so std::stoi below can neither throw nor meet a sign or
  // a space. "xz:e" has an empty level once the e is gone and ends here too.
  if (level.empty() || level.size() > 3 ||
      level.find_first_not_of("0123456789") != std::string_view::npos) {
    return nullptr;
  }
  // Searches the rows afresh rather than Coders(), whose texts already have the default level
  // written in. The 7za formats are not among them, so they get no levels this way.
  for (const Coder& row : LibraryRows()) {
    // An e on a row without an extreme variant, as in "zstd:3e", matches no row and ends in
    // nullptr.
    if (row.name != base || (extreme && !row.extreme)) continue;
    const int n = std::stoi(std::string(level));
    // "zstd:20" and "brotli:1" stop here, outside 1 to 19 and 2 to 11.
    if (n < row.minLevel || n > row.maxLevel) return nullptr;
    // "zstd:03" is "zstd:3": one name for one level.
    const std::string canonical =
        std::string(base) + ":" + std::to_string(n) + (extreme ? "e" : "");
    // Made once: every caller gets the same row, as with the catalogue's own.
    static std::mutex made;
    // A deque, since adding at its end leaves the existing elements where they are; a vector could
    // move them and break pointers already handed out.
    static std::deque<Coder> levels;
    // Held over both the search and the insertion, so two threads asking for the same new level
    // cannot each add a row.
    const std::lock_guard lock(made);
    for (const Coder& coder : levels) {
      if (coder.name == canonical) return &coder;
    }
    // Functions, kind and limits come from the base row. The coder functions are handed the row
    // itself, so the level set here is the one they can read.
    Coder derived = row;
    derived.name = canonical;
    derived.level = n;
    derived.extreme = extreme;
    return &levels.emplace_back(Expanded(std::move(derived)));
  }
  return nullptr;
}

// Gives the first in catalogue order, "entropy" ahead of "entropy-ctx". The throw is reached only
// if the table loses all its entropy rows.
const Coder& EntropyRow() {
  for (const Coder& coder : Coders()) {
    if (coder.kind == CoderKind::Entropy) return coder;
  }
  throw std::logic_error("the catalogue has no entropy row");
}

// The pointers lead into the catalogue and follow its order; the caller owns the vector, not the
// rows.
std::vector<const Coder*> EntropyRows() {
  std::vector<const Coder*> rows;
  for (const Coder& coder : Coders()) {
    if (coder.kind == CoderKind::Entropy) rows.push_back(&coder);
  }
  return rows;
}

}  // namespace ravek::coders
