// SPDX-License-Identifier: MIT
// What merge, compare and --resume take from the files they read: parts and records files
// edited after the run are refused or measured again, and names that are not UTF-8 stay
// themselves from the shards to the comparison.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

bool IsRecordLine(const std::string& line) { return line.find("{\"image\":") != std::string::npos; }

// The lines of `text` (a run's document or a records file) that hold records.
std::vector<std::size_t> RecordLines(const std::vector<std::string>& lines) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (IsRecordLine(lines[i])) at.push_back(i);
  }
  return at;
}

// A record's line with its object edited, as a hand would: the indent and the comma stay.
std::string EditLine(const std::string& line, const std::function<void(QJsonObject&)>& edit) {
  const auto open = line.find('{'), close = line.rfind('}');
  QJsonObject r =
      QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(open, close - open + 1)))
          .object();
  edit(r);
  return line.substr(0, open) + QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString() +
         line.substr(close + 1);
}

// A measured record's bytes changed, with its bpp and kb made to fit: a sound record of
// another figure.
void OtherFigure(QJsonObject& r) {
  const auto bytes = r["bytes"].toInteger() + 100;
  r["bytes"] = bytes;
  r["bpp"] = 8.0 * static_cast<double>(bytes) / static_cast<double>(r["pixels"].toInteger());
  if (!r["plane1_coded"].isNull()) r["plane1_coded"] = r["plane1_coded"].toDouble() + 100;
}

std::string ShortHash(const QJsonObject& r) { return r["hash"].toString().left(12).toStdString(); }

// Parts edited after their run are refused by merge and by compare, each with the part's name
// and what is wrong, and nothing is written; the parts as made merge.
TEST(LabParts, MergeAndCompareRefuseEditedParts) {
  TempDir corpus, out, tmp;
  for (int i = 0; i < 4; ++i) {
    const std::string name = corpus / ("img" + std::to_string(i) + ".bmp");
    WriteBytes(name, i % 2 ? PatternBitmap8(9, 5, i) : PatternBitmap24(7, 6, i));
  }
  for (const char* shard : {"1", "2"}) {
    const Outcome o = RunBatch(
        {"-q", "-p", "0,1", "-f", "zstd", "--entropy", "--shard", shard + std::string("/2"),
         "--json", out / ("part" + std::string(shard) + ".json"), corpus.path().string()},
        tmp.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const std::string part2 = ReadText(out / "part2.json");
  const std::vector<std::string> lines = Lines(part2);
  const std::vector<std::size_t> records = RecordLines(lines);
  // 2 images x 2 predictors x (zstd, entropy, entropy-ctx)
  ASSERT_EQ(records.size(), 2u * 2 * 3);
  // Records 0-5 are img2's (zstd p0, p1, entropy p0, p1, entropy-ctx p0, p1), 6-11 img3's.
  const auto edited = [&](std::size_t record, const std::function<void(QJsonObject&)>& edit) {
    std::vector<std::string> copy = lines;
    copy[records[record]] = EditLine(copy[records[record]], edit);
    return Joined(copy);
  };
  const auto without = [&](std::size_t first, std::size_t last) {  // not the last record
    std::vector<std::string> copy;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i < records[first] || i > records[last]) copy.push_back(lines[i]);
    }
    return Joined(copy);
  };
  const auto rename = [&](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
    return text;
  };
  const std::string line0 = lines[records[0]];
  std::vector<std::string> doubled = lines;
  doubled.insert(doubled.begin() + static_cast<long>(records[0]), line0);
  std::string twiceKey = part2;
  twiceKey.insert(twiceKey.find("{\"image\":") + 1, "\"bytes\":1,");

  struct Case {
    const char* what;
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"a record given twice", Joined(doubled), "img2.bmp, zstd, 0:p0 twice"},
      {"an image renamed out of the list", rename(part2, "img3.bmp", "img4.bmp"),
       "name other images than the list"},
      {"an image's records deleted", without(0, 5), "name 1 images, where shard 2/2 of 4 holds 2"},
      {"one record deleted", without(1, 1), "lacks the record of"},
      {"bytes changed, bpp kept",
       edited(0, [](QJsonObject& r) { r["bytes"] = r["bytes"].toInteger() + 1; }),
       "\"bpp\" is not its bytes over its pixels"},
      {"a stream's size changed",
       edited(0, [](QJsonObject& r) { r["plane1_coded"] = r["plane1_coded"].toDouble() + 1; }),
       "the streams' sizes do not add up to the figure"},
      {"a changed height", edited(1, [](QJsonObject& r) { r["height"] = 99; }),
       "another hash, size or class"},
      {"a changed class", edited(1, [](QJsonObject& r) { r["class"] = "8-bit"; }),
       "another hash, size or class"},
      {"another image's hash", edited(6, [](QJsonObject& r) { r["hash"] = QString(64, 'a'); }),
       "another hash, size or class"},
      {"changed settings", edited(2, [](QJsonObject& r) { r["settings"] = "level 1"; }),
       "\"settings\" are not those of entropy"},
      {"another library version", edited(0, [](QJsonObject& r) { r["version"] = "0.1"; }),
       "holds a record of zstd 0.1, where its run used"},
      {"another ravek", edited(0, [](QJsonObject& r) { r["ravek"] = "0.9"; }),
       "holds a record made by ravek 0.9"},
      {"a coder not in the catalogue", edited(0, [](QJsonObject& r) { r["coder"] = "zstd:99"; }),
       "\"coder\" zstd:99 is not in the catalogue"},
      {"a key given twice", twiceKey, "the key \"bytes\" is given twice"},
      {"a NUL after the document", part2 + std::string(1, '\0') + "{", "holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(out / "edited2.json", c.text);
    const Outcome merged =
        RunBatch({"merge", out / "part1.json", out / "edited2.json", "--json", out / "all.json"},
                 tmp.path().string());
    EXPECT_EQ(merged.status, 1);
    EXPECT_NE(merged.FirstErrorLine().find(c.says), std::string::npos) << merged.err;
    EXPECT_FALSE(Exists(out / "all.json"));
    // A renamed image is found only against the whole list, which a shard alone does not give.
    if (c.says.find("other images") != std::string::npos) continue;
    const Outcome compared =
        RunBatch({"compare", out / "edited2.json", out / "part2.json"}, tmp.path().string());
    EXPECT_EQ(compared.status, 1);
    EXPECT_NE(compared.FirstErrorLine().find("edited2.json: "), std::string::npos) << compared.err;
    EXPECT_NE(compared.FirstErrorLine().find(c.says), std::string::npos) << compared.err;
    EXPECT_TRUE(compared.out.empty());
  }
  // A merged run edited alike is refused by compare too.
  const Outcome good =
      RunBatch({"merge", out / "part2.json", out / "part1.json", "--json", out / "all.json"},
               tmp.path().string());
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(ReadJsonFile(out / "all.json")["records"].toArray().size(), 24);
  const std::string all = ReadText(out / "all.json");
  WriteText(out / "renamed.json", rename(all, "img3.bmp", "img9.bmp"));
  const Outcome renamed =
      RunBatch({"compare", out / "renamed.json", out / "all.json"}, tmp.path().string());
  EXPECT_EQ(renamed.status, 1);
  EXPECT_NE(renamed.FirstErrorLine().find("renamed.json: its records name other images"),
            std::string::npos)
      << renamed.err;
  const Outcome same =
      RunBatch({"compare", out / "all.json", out / "all.json", "--markdown"}, tmp.path().string());
  EXPECT_EQ(same.status, 0) << same.err;
}

// Lines of a records file that cannot all be right are measured again, never taken over: the
// resumed run ends as one run does, and says how many lines it did not trust.
TEST(LabParts, ResumeMeasuresAgainWhatConflictingLinesHeld) {
  TempDir corpus, out, tmp;
  for (int i = 0; i < 3; ++i) {
    WriteBytes(corpus / ("img" + std::to_string(i) + ".bmp"), PatternBitmap24(12, 8, i));
  }
  auto run = [&](const std::string& json, bool resume) {
    std::vector<std::string> args = {"-q", "-p", "0,1", "-f", "zstd", "--json", json};
    if (resume) args.push_back("--resume");
    args.push_back(corpus.path().string());
    return RunBatch(args, tmp.path().string());
  };
  ASSERT_EQ(run(out / "one.json", false).status, 0);
  const std::vector<std::string> lines = Lines(ReadText(out / "one.jsonl"));
  ASSERT_EQ(lines.size(), 6u);
  const auto otherVersion = [&] {
    std::vector<std::string> all;
    for (const auto& line : lines) {
      all.push_back(EditLine(line, [&](QJsonObject& r) {
        r["ravek"] = "0.9";
        if (&line == &lines[0]) OtherFigure(r);
      }));
    }
    return all;
  };
  std::string twiceKey = lines[0];
  twiceKey.insert(1, "\"bytes\":1,");

  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::string says;  // the warning, or "" for none
  };
  const Case cases[] = {
      // The other figure comes last, where a reader that keeps the last line would take it.
      {"two lines for one key",
       {lines[0], lines[1], EditLine(lines[0], OtherFigure)},
       "2 lines tell other figures"},
      {"a key given twice in a line", {twiceKey, lines[1]}, "1 line is not a sound record"},
      {"bytes that are not its bpp's",
       {EditLine(lines[0], [](QJsonObject& r) { r["bytes"] = r["bytes"].toInteger() + 100; })},
       "1 line is not a sound record"},
      {"records of another ravek", otherVersion(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(out / "run.jsonl", Joined(c.records));
    const Outcome o = run(out / "run.json", true);
    ASSERT_EQ(o.status, 0) << o.err;
    if (c.says.empty()) {
      EXPECT_TRUE(o.err.empty()) << o.err;
    } else {
      EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
    EXPECT_EQ(Figures(out / "run.json"), Figures(out / "one.json"));
    // Stamped with this ravek, the run merges as a whole.
    const QJsonObject doc = ReadJsonFile(out / "run.json");
    for (const auto& value : doc["records"].toArray())
      EXPECT_EQ(value.toObject()["ravek"], doc["run"].toObject()["ravek"]);
    const Outcome merged = RunBatch({"merge", out / "run.json"}, tmp.path().string());
    EXPECT_EQ(merged.status, 0) << merged.err;
  }
}

// Two names that differ only in bytes that are not UTF-8 show alike in JSON's lossy form: each
// keeps its bytes, so that they stay two images through shards, merge, resume and compare, and
// every report tells them apart.
TEST(LabParts, NamesThatAreNotUtf8StayThemselves) {
  TempDir corpus, out, tmp;
  const std::string ff = "bad\xff\xfe.bmp", fd = "bad\xfd\xfe.bmp", text = "bad\\xff\\xfe.bmp";
  WriteBytes(corpus / "a.bmp", PatternBitmap24(6, 4, 1));
  WriteBytes(corpus / ff, PatternBitmap24(6, 4, 2));
  WriteBytes(corpus / fd, PatternBitmap24(6, 4, 3));
  WriteBytes(corpus / text, PatternBitmap24(6, 4, 4));  // a valid name that spells an escape
  const std::vector<std::string> lab = {"-q", "-p", "0", "-f", "zstd"};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), lab.begin(), lab.end());
    args.push_back(corpus.path().string());
    return RunBatch(args, tmp.path().string());
  };
  ASSERT_EQ(run({"--shard", "1/2", "--json", out / "p1.json"}).status, 0);
  ASSERT_EQ(run({"--shard", "2/2", "--json", out / "p2.json"}).status, 0);
  ASSERT_EQ(run({"--json", out / "whole.json", "--csv", out / "whole.csv"}).status, 0);
  const Outcome merged = RunBatch(
      {"merge", out / "p1.json", out / "p2.json", "--json", out / "all.json"}, tmp.path().string());
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(Figures(out / "all.json"), Figures(out / "whole.json"));

  // The JSON: a lossy "image" and the exact bytes beside it, only where a name is not UTF-8.
  std::map<std::string, std::string> bytesByHash;
  for (const auto& value : ReadJsonFile(out / "all.json")["records"].toArray()) {
    const QJsonObject r = value.toObject();
    bytesByHash[ShortHash(r)] =
        r["image_bytes"].isNull() ? "null" : r["image_bytes"].toString().toStdString();
  }
  std::set<std::string> spelled;
  for (const auto& [hash, bytes] : bytesByHash) spelled.insert(bytes);
  EXPECT_EQ(bytesByHash.size(), 4u);
  const std::string dir = corpus.path().string();
  auto hex = [](const std::string& s) {
    std::string h;
    char two[3];
    for (const char ch : s) {
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(ch));
      h += two;
    }
    return h;
  };
  EXPECT_EQ(spelled, (std::set<std::string>{"null", hex(dir + "/" + ff), hex(dir + "/" + fd)}));

  // The CSV keeps the bytes themselves.
  const auto csv = ReadCsv(out / "whole.csv");
  std::set<std::string> names;
  for (std::size_t row = 1; row < csv.size(); ++row) names.insert(Cell(csv, row, "image"));
  EXPECT_EQ(names, (std::set<std::string>{dir + "/a.bmp", dir + "/" + ff, dir + "/" + fd,
                                          dir + "/" + text}));

  // Resumed from the records file, every figure is taken over for its own image.
  const Outcome resumed = run({"--resume", "--json", out / "whole.json"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(resumed.err.empty()) << resumed.err;
  EXPECT_EQ(Figures(out / "whole.json"), Figures(out / "all.json"));

  // Compare pairs each image with itself, and its table shows four names, none alike.
  const Outcome compared = RunBatch(
      {"compare", out / "all.json", out / "whole.json", "--per-image"}, tmp.path().string());
  ASSERT_EQ(compared.status, 0) << compared.err;
  for (const char* shown : {"bad\\xff\\xfe.bmp ", "bad\\xfd\\xfe.bmp ", "bad\\\\xff\\\\xfe.bmp "}) {
    EXPECT_NE(compared.out.find(shown), std::string::npos) << shown << "\n" << compared.out;
  }

  // Folders so named stay two populations through a merge, and the plot names both.
  TempDir folders;
  fs::create_directories(folders / "d\xff");
  fs::create_directories(folders / "d\xfe");
  WriteBytes(folders / "d\xff/a.bmp", PatternBitmap24(6, 4, 5));
  WriteBytes(folders / "d\xfe/a.bmp", PatternBitmap24(6, 4, 6));
  for (const char* shard : {"1/2", "2/2"}) {
    std::string part = "f";  // f1.json, f2.json
    part.append(shard, 1).append(".json");
    const Outcome o = RunBatch({"-q", "-p", "0", "-f", "zstd", "--shard", shard, "--json",
                                out / part, folders.path().string()},
                               tmp.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const Outcome byFolder = RunBatch(
      {"merge", out / "f1.json", out / "f2.json", "--group-by", "folder", "--plot", out / "f.svg"},
      tmp.path().string());
  ASSERT_EQ(byFolder.status, 0) << byFolder.err;
  for (const char* shown : {"24-bit in d\\xff", "24-bit in d\\xfe"}) {
    EXPECT_NE(byFolder.out.find(shown), std::string::npos) << shown << "\n" << byFolder.out;
    EXPECT_NE(ReadText(out / "f.svg").find(shown + 10), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace ravek::test
