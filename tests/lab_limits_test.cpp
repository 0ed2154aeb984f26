// SPDX-License-Identifier: MIT
// ravek-batch at the limits of a run: pictures over the pixel limit, steps over the memory limit,
// by-products that cannot be written, and the notes that say what a conversion changed.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;

// A 16 x 8 picture's header, its height replaced; only `rows` rows follow it.
Bytes TallBitmap(std::uint32_t width, std::int32_t height, std::uint32_t rows) {
  Bytes b = PatternBitmap24(width, rows, 5);
  b[22] = static_cast<std::uint8_t>(height);
  b[23] = static_cast<std::uint8_t>(height >> 8);
  b[24] = static_cast<std::uint8_t>(height >> 16);
  b[25] = static_cast<std::uint8_t>(height >> 24);
  return b;
}

// One limit for every picture, from its header, before any work on it: a picture over it gives
// a failed record with the reason for every predictor and every codec, whatever its format,
// and a bitmap taken byte for byte is no exception.
TEST(LabLimits, APictureOverThePixelLimitFailsEveryRecordWithTheReason) {
  struct Case {
    std::string what;
    Bytes file;
    std::vector<std::string> extra;
    std::string reason;
  };
  Bytes pgm = {'P', '5', ' ', '6', ' ', '5', ' ', '2', '5', '5', '\n'};
  pgm.resize(pgm.size() + 30, 7);
  const Case cases[] = {
      {"12000 x 12000 bitmap, one row present",
       TallBitmap(12000, 12000, 1),
       {},
       "bmp: 12000 x 12000 pixels is more than the limit of 134217728"},
      {"a height of 2^31-1, 8 rows present",
       TallBitmap(16, 0x7fffffff, 8),
       {},
       "bmp: 16 x 2147483647 pixels is more than the limit of 134217728"},
      {"16 x 8 bitmap, --max-pixels 100",
       PatternBitmap24(16, 8, 1),
       {"--max-pixels", "100"},
       "bmp: 16 x 8 pixels is more than the limit of 100"},
      {"6 x 5 grey PGM, --max-pixels 29",
       pgm,
       {"--max-pixels", "29"},
       "pnm: 6 x 5 pixels is more than the limit of 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir corpus, out, tmp;
    WriteBytes(corpus / "p.bmp", c.file);
    std::vector<std::string> args = {"-q",        "-p",          "0,1",    "-f",          "zstd:1",
                                     "--entropy", "--codecs",    "png",    "-j",          "1",
                                     "--csv",     out / "r.csv", "--json", out / "r.json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(corpus / "p.bmp");
    const Outcome o = RunBatch(args, tmp.path().string());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    const auto csv = ReadCsv(out / "r.csv");
    ASSERT_EQ(csv.size(), 1u + 3 * 2 + 1);  // zstd and the two entropy rows for p0 and p1, png
    for (std::size_t i = 1; i < csv.size(); ++i) {
      EXPECT_EQ(Cell(csv, i, "status"), "failed") << Cell(csv, i, "coder");
      EXPECT_EQ(csv[i].back(), c.reason);
    }
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

// The codec that takes most memory, held to 64 MiB on a picture that needs several times that:
// a failed record naming the limit, and the rest of the image measured, by a fresh worker.
TEST(LabLimits, AStepOverTheMemoryLimitIsAFailedRecordAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes for its shadow: no worker can be held to "
                  "a memory limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes for its shadow: no worker can be held to "
                  "a memory limit";
#endif
#endif
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "big.bmp", PatternBitmap24(1024, 1024, 1));  // JPEG XL: about 170 MB
  WriteBytes(corpus / "small.bmp", PatternBitmap24(64, 64, 2));
  const Outcome o =
      RunBatch({"-q", "-p", "0", "-f", "bzip2", "--codecs", "jxl,png,jxl-e9", "-j", "1", "--memory",
                "64M", "--csv", out / "r.csv", corpus.path().string()},
               tmp.path().string());
  EXPECT_EQ(o.status, 1) << o.err;
  const auto csv = ReadCsv(out / "r.csv");
  ASSERT_EQ(csv.size(), 1u + 2 * 4);
  for (std::size_t i = 1; i < csv.size(); ++i) {
    const std::string coder = Cell(csv, i, "coder");
    SCOPED_TRACE(Cell(csv, i, "image") + " " + coder);
    if (Cell(csv, i, "image").ends_with("big.bmp") && coder.starts_with("jxl")) {
      EXPECT_EQ(Cell(csv, i, "status"), "failed");
      EXPECT_EQ(csv[i].back(), coder + ": needs more memory than the limit of 64 MiB (--memory)");
    } else {
      EXPECT_EQ(Cell(csv, i, "status"), "measured");
    }
  }
  EXPECT_TRUE(tmp.Entries().empty());

  // Sizes as --memory takes them.
  for (const char* bad : {"lots", "4X", "-1", "G", "1.2.3G"}) {
    SCOPED_TRACE(bad);
    const Outcome u = RunBatch({"--memory", bad, corpus / "small.bmp"}, tmp.path().string());
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.err.find("--memory needs a size"), std::string::npos) << u.err;
  }
}

// A kept stream is a by-product: one that cannot be written costs no figure; the run says which
// stream was lost and why, and fails, since something asked for was not written.
TEST(LabLimits, AKeptStreamThatCannotBeWrittenKeepsTheFigureAndSaysSo) {
  struct Case {
    std::string what;
    std::string name;  // the image's
    bool readOnly;     // the --keep-streams folder
    std::string why;
  };
  const Case cases[] = {
      {"a read-only folder", "a.bmp", true, "Permission denied"},
      {"a name past NAME_MAX", std::string(NAME_MAX - 10, 'n') + ".bmp", false,
       "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir corpus, out, tmp;
    for (const auto* d : {&corpus, &out, &tmp}) ::chmod(d->path().c_str(), 0777);
    WriteBytes(corpus / c.name, PatternBitmap24(8, 6, 1));
    ::chmod((corpus / c.name).c_str(), 0644);
    const std::string keep = out / "keep";
    fs::create_directory(keep);
    ::chmod(keep.c_str(), c.readOnly ? 0555 : 0777);
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.asNobody = true;  // root writes through any mode
    const Outcome o = RunBatch({"-q", "-p", "0,1", "-f", "zstd:1,bzip2", "--entropy",
                                "--keep-streams", keep, "--csv", out / "r.csv", corpus / c.name},
                               launch);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("kept stream lost"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.name + ".p0-p0."), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.why), std::string::npos) << o.err;
    const auto csv = ReadCsv(out / "r.csv");
    ASSERT_EQ(csv.size(), 1u + 4 * 2);
    for (std::size_t i = 1; i < csv.size(); ++i)
      EXPECT_EQ(Cell(csv, i, "status"), "measured") << Cell(csv, i, "coder");
    EXPECT_TRUE(fs::is_empty(keep));
  }
}

// Pieces of a PNG written by hand: a 1-bit grey picture, which no Qt writer makes.
std::uint32_t Crc(const Bytes& bytes, std::size_t from) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutBig32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
  PutBig32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutBig32(png, Crc(png, start));
}

// `rows` of packed 1-bit samples (each row's filter byte added here), in one stored deflate
// block.
Bytes OneBitGreyPng(std::uint32_t width, const std::vector<Bytes>& rows) {
  Bytes raw;
  for (const Bytes& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  Bytes z = {0x78,
             0x01,
             0x01,
             static_cast<std::uint8_t>(raw.size()),
             static_cast<std::uint8_t>(raw.size() >> 8),
             static_cast<std::uint8_t>(~raw.size()),
             static_cast<std::uint8_t>(~raw.size() >> 8)};
  z.insert(z.end(), raw.begin(), raw.end());
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  PutBig32(z, b << 16 | a);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  PutBig32(header, width);
  PutBig32(header, static_cast<std::uint32_t>(rows.size()));
  header.insert(header.end(), {1, 0, 0, 0, 0});  // 1 bit, grey
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

// A 4-bit bitmap whose 16 palette entries are greys out of order: its samples become the
// levels. Rows of two bytes (four pixels), padded to four.
Bytes PermutedGreyBitmap4() {
  Bytes data;
  for (int i = 0; i < 16; ++i) {
    const auto level = static_cast<std::uint8_t>((i * 7 % 16) * 17);
    data.insert(data.end(), {level, level, level, 0});
  }
  for (int y = 0; y < 3; ++y) data.insert(data.end(), {0x01, 0x23, 0, 0});
  Bytes file = Bitmap(4, 3, 4, data);
  file[10] = 54 + 64;
  return file;
}

// Every change the README names for a conversion is in the record's note.
TEST(LabLimits, NotesNameEveryChangeAConversionMakes) {
  struct Case {
    std::string name;
    Bytes file;
    std::string note;
  };
  const Case cases[] = {
      {"permuted.bmp", PermutedGreyBitmap4(),
       "converted from bmp (4-bit): grey palette replaced by its levels"},
      {"onebit.png", OneBitGreyPng(9, {{0xaa, 0x80}, {0x55, 0x00}}),
       "converted from png (1-bit grey): 1-bit grey scaled to 0..255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir corpus, out, tmp;
    WriteBytes(corpus / c.name, c.file);
    const Outcome o =
        RunBatch({"-q", "-p", "0", "-f", "bzip2", "--csv", out / "r.csv", corpus / c.name},
                 tmp.path().string());
    EXPECT_EQ(o.status, 0) << o.err;
    const auto csv = ReadCsv(out / "r.csv");
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(Cell(csv, 1, "status"), "measured");
    EXPECT_EQ(Cell(csv, 1, "note"), c.note);
    EXPECT_EQ(Cell(csv, 1, "class"), "8-bit");
  }
}

}  // namespace
}  // namespace ravek::test
