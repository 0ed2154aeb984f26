// SPDX-License-Identifier: MIT
// The stream coders: round trips over a small table of buffers, damaged streams, and the
// promise that every figure can be checked with the coder's own command-line tool.
#include "coders/stream_coders.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <sstream>

#include "coders/coder_table.hpp"
#include "coders/measure.hpp"
#include "platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::coders {
namespace {

// Deterministic bytes that look like side files: long runs, noise and repeats from far
// back. At 600 KB it is above zstd's smallest job (512 KiB), where the command-line tool's
// worker thread writes other frames than a single-threaded encoder.
test::Bytes RunsAndRepeats(std::size_t size, std::uint32_t seed) {
  test::Bytes out;
  out.reserve(size + 5000);
  std::uint32_t state = seed;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  while (out.size() < size) {
    const std::uint32_t choice = next() % 10;
    if (choice < 4) {
      out.insert(out.end(), 1 + next() % 3000, static_cast<std::uint8_t>(next()));
    } else if (choice < 7 || out.size() < 10000) {
      for (std::uint32_t n = 1 + next() % 500; n > 0; --n)
        out.push_back(static_cast<std::uint8_t>(next()));
    } else {
      const std::size_t from = next() % (out.size() - 5000);
      const std::size_t n = 100 + next() % 4900;
      for (std::size_t i = 0; i < n; ++i) out.push_back(out[from + i]);
    }
  }
  out.resize(size);
  return out;
}

struct Buffer {
  const char* what;
  test::Bytes bytes;
};

std::vector<Buffer> Buffers() {
  test::Bytes noise(65536);
  std::uint32_t state = 7;
  for (auto& b : noise) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  return {{"empty", {}},
          {"one byte", {42}},
          {"seven bytes", {0, 255, 1, 254, 2, 253, 3}},
          {"a 24-bit bitmap", test::PatternBitmap24(31, 17)},
          {"incompressible noise", noise},
          {"runs and repeats", RunsAndRepeats(50000, 1)}};
}

// Every stream row, and the lowest and a middle level of each that offers levels: a level is
// a row of the same function, held to the same promises (its tool's bytes included).
std::vector<std::string> StreamCoderNames() {
  std::vector<std::string> names;
  for (const Coder& c : Coders()) {
    if (c.kind != CoderKind::Stream) continue;
    names.emplace_back(c.name);
    if (c.maxLevel < c.minLevel) continue;
    names.push_back(c.name + ":" + std::to_string(c.minLevel));
    names.push_back(c.name + ":" + std::to_string((c.minLevel + c.maxLevel) / 2) +
                    (c.extreme ? "e" : ""));
  }
  return names;
}

class StreamCoderTest : public ::testing::TestWithParam<std::string> {
 protected:
  const Coder& coder = *CoderByName(GetParam());
};

TEST_P(StreamCoderTest, RoundTripsEveryBufferWithTheSameBytesEachTime) {
  for (const Buffer& b : Buffers()) {
    SCOPED_TRACE(b.what);
    const Bytes stream = coder.compress(coder, b.bytes);
    EXPECT_GT(stream.size(), 0u);
    EXPECT_TRUE(coder.compress(coder, b.bytes) == stream) << "a second run wrote other bytes";
    EXPECT_NO_THROW(
        CheckSameBytes(coder.name, b.bytes, coder.decompress(coder, stream, b.bytes.size())));
  }
}

// Contexts kept from stream to stream change no byte: every buffer, in turn and again in the
// other order, encodes as a fresh context encodes it and decodes back, also right after a
// damaged stream has failed in the same contexts.
TEST_P(StreamCoderTest, KeptContextsWriteTheSameBytes) {
  const std::vector<Buffer> buffers = Buffers();
  std::vector<Bytes> fresh;
  for (const Buffer& b : buffers) fresh.push_back(coder.compress(coder, b.bytes));
  const KeptStreamContexts contexts;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < buffers.size(); ++k) {
      const std::size_t i = pass == 0 ? k : buffers.size() - 1 - k;
      SCOPED_TRACE(buffers[i].what);
      EXPECT_TRUE(coder.compress(coder, buffers[i].bytes) == fresh[i]);
      Bytes cut = fresh[i];
      cut.resize(cut.size() / 2);
      EXPECT_THROW(coder.decompress(coder, cut, buffers[i].bytes.size()), CoderError);
      EXPECT_NO_THROW(CheckSameBytes(coder.name, buffers[i].bytes,
                                     coder.decompress(coder, fresh[i], buffers[i].bytes.size())));
    }
  }
}

TEST_P(StreamCoderTest, DamagedStreamsAreErrors) {
  const test::Bytes data = test::PatternBitmap24(31, 17);
  const Bytes stream = coder.compress(coder, data);
  // The decoder fails, or (brotli has no checksum) the comparison does.
  const auto givesBack = [&](ByteSpan s) {
    try {
      CheckSameBytes(coder.name, data, coder.decompress(coder, s, data.size()));
      return true;
    } catch (const CoderError&) {
      return false;
    }
  };
  EXPECT_TRUE(givesBack(stream));
  EXPECT_FALSE(givesBack(ByteSpan(stream).first(stream.size() - 1))) << "cut";
  EXPECT_FALSE(givesBack({})) << "empty";
  Bytes damaged = stream;
  damaged[damaged.size() / 2] ^= 0x10;
  EXPECT_FALSE(givesBack(damaged)) << "one bit changed";
  // Told a smaller size, a decoder refuses the stream instead of writing past that size.
  EXPECT_THROW(coder.decompress(coder, stream, data.size() - 1), CoderError);
  EXPECT_THROW(coder.decompress(coder, stream, 0), CoderError);
}

// The output name each tool gives "FILE".
// The file each tool writes next to FILE, by the tool: the command's first word.
const std::map<std::string, std::string> kToolSuffix = {
    {"xz", ".xz"}, {"zstd", ".zst"}, {"brotli", ".br"}, {"bzip2", ".bz2"}};

std::string Tool(const Coder& coder) { return coder.command.substr(0, coder.command.find(' ')); }

// Runs the row's command on `file`; nothing when the tool is not installed.
std::optional<int> RunCommand(std::string_view command, const std::string& file) {
  std::vector<std::string> argv;
  std::istringstream words{std::string(command)};
  for (std::string w; words >> w;) argv.push_back(w == "FILE" ? file : w);
  try {
    return platform::RunAndWait(argv);
  } catch (const platform::SpawnError& e) {
    if (e.code() == 2) return std::nullopt;
    throw;
  }
}

TEST_P(StreamCoderTest, WritesTheBytesOfItsCommandLineTool) {
  ASSERT_TRUE(kToolSuffix.count(Tool(coder))) << "which file does " << coder.command << " write?";
  std::vector<Buffer> files = Buffers();
  files.push_back({"600 KB of runs and repeats", RunsAndRepeats(600000, 2)});
  for (const Buffer& b : files) {
    SCOPED_TRACE(b.what);
    test::TempDir dir;
    const std::string file = dir / "side";
    test::WriteBytes(file, b.bytes);
    const std::optional<int> status = RunCommand(coder.command, file);
    if (!status) GTEST_SKIP() << coder.command << ": the tool is not installed";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << coder.command;
    const test::Bytes tool = test::ReadBytes(file + kToolSuffix.at(Tool(coder)));
    // The figure a measurement reports, and the bytes behind it.
    EXPECT_EQ(MeasureStream(coder, b.bytes).bytes, static_cast<std::int64_t>(tool.size()));
    EXPECT_TRUE(coder.compress(coder, b.bytes) == tool) << "not the bytes of " << coder.command;
  }
}

INSTANTIATE_TEST_SUITE_P(Coders, StreamCoderTest, ::testing::ValuesIn(StreamCoderNames()),
                         [](const auto& param) { return test::TestName(param.param); });

}  // namespace
}  // namespace ravek::coders
