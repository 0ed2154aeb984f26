// SPDX-License-Identifier: MIT
// The lossless image codecs: round trips over a small table of pictures (grey, palettes of
// 2, 5 and 256 colours, RGB, odd sizes down to 1 x 1), the form each codec stores, the
// pictures they refuse, degenerate and extreme pictures (one colour, noise, lines as long as
// a format holds) each in a child process, the formats' limits, and real photographs.
#include "coders/image_codecs.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "coders/coder_table.hpp"
#include "coders/measure.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

// A gradient with some noise, so that the codecs have something to predict and something
// they cannot.
Image Picture(std::uint32_t width, std::uint32_t height, PixelKind kind, std::size_t colours = 0) {
  Image image{width, height, kind, {}, {}};
  for (std::size_t i = 0; i < colours; ++i) {
    image.palette.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i),
                             static_cast<std::uint8_t>(i * i)});
  }
  std::uint32_t state = width * 31 + height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < image.RowSamples(); ++i) {
      state = state * 1103515245u + 12345u;
      const unsigned value = static_cast<unsigned>(i * 3 + y * 5) + ((state >> 24) & 7);
      image.samples.push_back(static_cast<std::uint8_t>(colours ? value % colours : value & 0xFF));
    }
  }
  return image;
}

struct Case {
  const char* what;
  Image image;
};

std::vector<Case> Pictures() {
  return {{"grey 8 x 6", Picture(8, 6, PixelKind::Grey)},
          {"grey 1 x 1", Picture(1, 1, PixelKind::Grey)},
          {"2 colours 7 x 5", Picture(7, 5, PixelKind::Indexed, 2)},
          {"5 colours 9 x 4", Picture(9, 4, PixelKind::Indexed, 5)},
          {"256 colours 17 x 16", Picture(17, 16, PixelKind::Indexed, 256)},
          {"RGB 7 x 5", Picture(7, 5, PixelKind::Rgb)},
          {"RGB 1 x 1", Picture(1, 1, PixelKind::Rgb)},
          {"RGB 40 x 33", Picture(40, 33, PixelKind::Rgb)}};
}

std::vector<std::string> ImageCodecNames() {
  std::vector<std::string> names;
  for (const Coder& c : Coders()) {
    if (c.kind == CoderKind::Image) names.emplace_back(c.name);
  }
  return names;
}

// The form each codec stores, as image_codecs.hpp lists it.
PixelKind Stored(std::string_view codec, PixelKind kind) {
  if (codec == "png") return kind;
  if (codec == "webp") return PixelKind::Rgb;
  return kind == PixelKind::Indexed ? PixelKind::Rgb : kind;
}

class ImageCodecTest : public ::testing::TestWithParam<std::string> {
 protected:
  const Coder& codec = *CoderByName(GetParam());
};

TEST_P(ImageCodecTest, RoundTripsEveryPictureWithTheSameBytesEachTime) {
  for (const Case& c : Pictures()) {
    SCOPED_TRACE(c.what);
    const Bytes stream = codec.encode(codec, c.image);
    EXPECT_GT(stream.size(), 0u);
    EXPECT_TRUE(codec.encode(codec, c.image) == stream) << "a second run wrote other bytes";
    // Exactly the stored form, samples and palette: more than the same colours.
    const Image back = codec.decode(codec, stream);
    const PixelKind kind = Stored(codec.name, c.image.kind);
    EXPECT_EQ(back.kind, kind);
    EXPECT_TRUE(back == (kind == c.image.kind ? c.image : ToRgb(c.image)));
  }
}

TEST_P(ImageCodecTest, RefusesPicturesItCannotTake) {
  Image noPixels{0, 3, PixelKind::Rgb, {}, {}};
  Image shortSamples = Picture(4, 4, PixelKind::Rgb);
  shortSamples.samples.pop_back();
  Image indexOutside = Picture(4, 4, PixelKind::Indexed, 5);
  indexOutside.samples[6] = 5;
  Image noPalette = Picture(4, 4, PixelKind::Indexed, 5);
  noPalette.palette.clear();
  const Case cases[] = {{"no pixels", noPixels},
                        {"a sample short", shortSamples},
                        {"an index outside the palette", indexOutside},
                        {"no palette", noPalette}};
  for (const Case& c : cases) {
    try {
      codec.encode(codec, c.image);
      ADD_FAILURE() << c.what;
    } catch (const CoderError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(codec.name) + ": ", 0), 0u) << e.what();
    }
  }
}

TEST_P(ImageCodecTest, DamagedStreamsAreErrors) {
  const Image image = Picture(40, 33, PixelKind::Rgb);
  const Bytes stream = codec.encode(codec, image);
  const auto givesBack = [&](ByteSpan s) {
    try {
      CheckSameImage(codec.name, image, codec.decode(codec, s));
      return true;
    } catch (const CoderError&) {
      return false;
    }
  };
  EXPECT_TRUE(givesBack(stream));
  Bytes damaged = stream;
  damaged[damaged.size() / 2] ^= 0x10;
  EXPECT_FALSE(givesBack(damaged)) << "one bit changed";
  // Cut after the header: CharLS 2.4 takes seconds to reject a stream cut inside its scan.
  EXPECT_FALSE(givesBack(ByteSpan(stream).first(16))) << "cut";
  EXPECT_FALSE(givesBack({})) << "empty";
}

INSTANTIATE_TEST_SUITE_P(Coders, ImageCodecTest, ::testing::ValuesIn(ImageCodecNames()),
                         [](const auto& param) {
                           std::string name = param.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Noise: samples (or indices into a palette of 256 random colours) that no codec predicts.
Image Noise(std::uint32_t width, std::uint32_t height, PixelKind kind) {
  std::mt19937 random(width * 7919u + height);
  const auto next = [&random] { return static_cast<std::uint8_t>(random() >> 24); };
  Image image{width, height, kind, {}, {}};
  if (kind == PixelKind::Indexed) {
    for (int i = 0; i < 256; ++i) image.palette.push_back({next(), next(), next()});
  }
  image.samples.resize(image.RowSamples() * height);
  for (std::uint8_t& sample : image.samples) sample = next();
  return image;
}

struct Colour {
  const char* name;
  std::array<std::uint8_t, 3> rgb;
};
constexpr Colour kColours[] = {
    {"black", {0, 0, 0}},         {"white", {255, 255, 255}}, {"red", {255, 0, 0}},
    {"green", {0, 255, 0}},       {"blue", {0, 0, 255}},      {"grey 128", {128, 128, 128}},
    {"90 195 23", {90, 195, 23}},  // once drawn at random
};

// One colour all over: grey pictures take the mean of its levels, palette pictures hold it as
// their only entry.
Image Uniform(std::uint32_t width, std::uint32_t height, PixelKind kind, const Colour& colour) {
  Image image{width, height, kind, {}, {}};
  const auto [r, g, b] = colour.rgb;
  if (kind == PixelKind::Indexed) image.palette.push_back(colour.rgb);
  const std::size_t pixels = std::size_t{width} * height;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (kind == PixelKind::Rgb) {
      image.samples.insert(image.samples.end(), {r, g, b});
    } else {
      image.samples.push_back(kind == PixelKind::Grey ? static_cast<std::uint8_t>((r + g + b) / 3)
                                                      : std::uint8_t{0});
    }
  }
  return image;
}

struct Degenerate {
  std::string what;    // "RGB 2 x 2 red", "grey 256 x 256 noise"
  std::string colour;  // of a picture of one colour; empty for noise
  Image image;
};

// Every kind of picture: 1 x 1 and 2 x 2 in each colour, 256 x 256 noise, and lines one pixel
// past WebP's limit and as long as a 16-bit size field holds. The lines are of one colour:
// noise there gives the same outcomes, at many times the cost (a minute for JPEG XL at
// effort 9 under the sanitizers).
std::vector<Degenerate> DegeneratePictures() {
  std::vector<Degenerate> cases;
  for (const auto& [kind, kindName] : {std::pair{PixelKind::Grey, "grey"},
                                       {PixelKind::Indexed, "palette"},
                                       {PixelKind::Rgb, "RGB"}}) {
    const auto size = [&](std::uint32_t w, std::uint32_t h) {
      return std::string(kindName) + " " + std::to_string(w) + " x " + std::to_string(h) + " ";
    };
    for (const std::uint32_t side : {1u, 2u}) {
      for (const Colour& colour : kColours) {
        cases.push_back(
            {size(side, side) + colour.name, colour.name, Uniform(side, side, kind, colour)});
      }
    }
    cases.push_back({size(256, 256) + "noise", "", Noise(256, 256, kind)});
    const Colour& colour = kColours[6];
    for (const auto& [w, h] : {std::pair{16384u, 1u}, {1u, 16384u}, {65535u, 1u}, {1u, 65535u}})
      cases.push_back({size(w, h) + colour.name, colour.name, Uniform(w, h, kind, colour)});
  }
  return cases;
}

// Library faults, not misuse, kept as expected crashes so that a release that mends one
// fails here and its case can go. libjxl 0.7 at effort 8 and above stops on its own
// assertion (enc_ans.cc: "n <= 255", SIGILL; libjxl issue 3890) on pictures of one colour
// under 100 pixels (grey 128 crashes up to 9 x 9 and 99 x 1, not from 10 x 10 or 100 x 1).
// Here: palette and RGB in every colour but black and 90 195 23; grey at levels 255 and 128,
// not 0, 85 (red, green, blue) or 102.
bool KnownLibraryCrash(std::string_view codec, const Degenerate& c) {
  const bool small = std::uint64_t{c.image.width} * c.image.height < 100;
  if (codec != "jxl-e9" || c.colour.empty() || !small) return false;
  if (c.colour == "white" || c.colour == "grey 128") return true;
  return c.image.kind != PixelKind::Grey &&
         (c.colour == "red" || c.colour == "green" || c.colour == "blue");
}

// Both ends of a pipe, each closed once.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void Close(int end) {
    if (fds_[end] >= 0) ::close(std::exchange(fds_[end], -1));
  }

 private:
  int fds_[2] = {-1, -1};
};

struct Outcome {
  // "figure 70314", "limit: webp: at most ...", "error: jpegls: ...", "exception: ...",
  // "crashed with SIGILL", "exited with status 1", "timed out after 120 s"
  std::string text;
  std::string errors;  // what the child wrote to standard error, a library's assertion
};

// MeasureImage in a child process, so that a library that crashes, aborts or hangs ends the
// child, not the tests.
Outcome MeasureInChild(const Coder& codec, const Image& image, std::chrono::seconds timeout) {
  Pipe answer, errors;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::dup2(errors.Write(), STDERR_FILENO);
    std::string text;
    try {
      text = "figure " + std::to_string(MeasureImage(codec, image).bytes);
    } catch (const CoderLimit& e) {
      text = std::string("limit: ") + e.what();
    } catch (const CoderError& e) {
      text = std::string("error: ") + e.what();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    const bool sent =
        ::write(answer.Write(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  // Only the child writes: both pipes end with it.
  answer.Close(1);
  errors.Close(1);

  Outcome outcome;
  pollfd fds[] = {{answer.Read(), POLLIN, 0}, {errors.Read(), POLLIN, 0}};
  std::string* texts[] = {&outcome.text, &outcome.errors};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      const int error = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::system_error(error, std::generic_category(), "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // the end, which poll then passes over
      }
    }
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    outcome.text = "timed out after " + std::to_string(timeout.count()) + " s";
  } else if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    outcome.text =
        "crashed with SIG" + (name ? std::string(name) : std::to_string(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) != 0) {
    outcome.text = "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return outcome;
}

// Whether `text` is a CoderLimit of `codec`, "limit: <codec>: at most N pixels wide (the
// format's limit)" or "high", and the picture is wider (higher) than N.
bool LimitHolds(std::string_view codec, const Image& image, const std::string& text) {
  const std::string prefix = "limit: " + std::string(codec) + ": at most ";
  if (!text.starts_with(prefix)) return false;
  std::size_t end = 0;
  const unsigned long long most = std::stoull(text.substr(prefix.size()), &end);
  const std::string rest = text.substr(prefix.size() + end);
  if (rest == " pixels wide (the format's limit)") return image.width > most;
  if (rest == " pixels high (the format's limit)") return image.height > most;
  return false;
}

// Every picture is sound: a codec gives a figure that round-trips, or its format's limit for
// a side the format cannot hold. An error, an exception, a crash or a hang is a fault; the
// library faults we know are expected as the crashes they are.
TEST_P(ImageCodecTest, DegeneratePicturesGiveAFigureOrTheFormatsLimitInAChild) {
  for (const Degenerate& c : DegeneratePictures()) {
    const Outcome outcome = MeasureInChild(codec, c.image, std::chrono::seconds(120));
    const std::string said = c.what + ": " + outcome.text +
                             (outcome.errors.empty() ? "" : "\nstandard error: " + outcome.errors);
    if (KnownLibraryCrash(codec.name, c)) {
      EXPECT_EQ(outcome.text, "crashed with SIGILL")
          << said << "\na known library fault no longer crashes: take it off KnownLibraryCrash";
    } else if (outcome.text.starts_with("limit: ")) {
      EXPECT_TRUE(LimitHolds(codec.name, c.image, outcome.text)) << said;
    } else {
      EXPECT_TRUE(outcome.text.starts_with("figure ")) << said;
    }
  }
}

// Noise does not compress: its JPEG-LS stream is longer than its samples, which a buffer of
// one byte a sample (CharLS's own estimate) cannot hold.
TEST(ImageCodecs, JpeglsCodesNoiseLongerThanItsSamples) {
  for (const PixelKind kind : {PixelKind::Grey, PixelKind::Rgb}) {
    const Image noise = Noise(256, 256, kind);
    const Figure figure = MeasureImage(*CoderByName("jpegls"), noise);
    EXPECT_GT(figure.bytes, static_cast<std::int64_t>(noise.samples.size() + 1024));
  }
}

// The lab records a CoderLimit as skipped, with its text as the reason.
TEST(ImageCodecs, WebpGivesItsFormatLimitPast16383PixelsASide) {
  const Coder& webp = *CoderByName("webp");
  // One colour: a limit is of size, and WebP's strongest search takes seconds on long lines
  // (1 x 16383 the longest, so the boundary is tried across only).
  const Colour& red = kColours[2];
  EXPECT_GT(MeasureImage(webp, Uniform(16383, 1, PixelKind::Rgb, red)).bytes, 0);
  for (const auto& [width, height, reason] :
       {std::tuple{16384u, 1u, "webp: at most 16383 pixels wide (the format's limit)"},
        {1u, 16384u, "webp: at most 16383 pixels high (the format's limit)"}}) {
    try {
      WebpEncode(*CoderByName("webp"), Uniform(width, height, PixelKind::Rgb, red));
      ADD_FAILURE() << width << " x " << height << " encoded";
    } catch (const CoderLimit& e) {
      EXPECT_STREQ(e.what(), reason);
    }
  }
}

// libpng stops at 1,000,000 pixels a side unless told otherwise; PNG holds 2^31 - 1.
TEST(ImageCodecs, PngTakesLinesLongerThanLibpngsDefaultGuard) {
  const Coder& png = *CoderByName("png");
  EXPECT_GT(MeasureImage(png, Noise(1000001, 1, PixelKind::Grey)).bytes, 0);
  EXPECT_GT(MeasureImage(png, Noise(1, 1000001, PixelKind::Grey)).bytes, 0);
}

// A window of a photograph, large enough for real statistics and small enough for the
// slowest settings.
Image Crop(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image crop{width, height, image.kind, image.palette, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    crop.samples.insert(crop.samples.end(), image.Row(y), image.Row(y) + crop.RowSamples());
  }
  return crop;
}

TEST(ImageCodecs, PhotographsRoundTripSmallerThanTheirSamples) {
  const auto folder = std::filesystem::path(RAVEK_SOURCE_DIR) / "../shared/testdata/photos";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no photographs at " << folder;
  for (const char* name : {"coffee.png", "coins.png"}) {
    const Image photo =
        Crop(PngDecode(*CoderByName("png"), test::ReadBytes((folder / name).string())), 160, 120);
    for (const std::string& codec : ImageCodecNames()) {
      SCOPED_TRACE(std::string(name) + " " + codec);
      const Figure figure = MeasureImage(*CoderByName(codec), photo);
      EXPECT_LT(figure.bytes, static_cast<std::int64_t>(photo.samples.size()));
    }
  }
}

}  // namespace
}  // namespace ravek::coders
