// SPDX-License-Identifier: MIT
#include "coders/image_codecs.hpp"

#include <string>
#include <utility>

namespace ravek::coders {

using imaging::Image;
using imaging::PixelKind;

void CheckImage(std::string_view coder, const Image& image) {
  if (image.width == 0 || image.height == 0) throw CoderError(coder, "the image has no pixels");
  // Wide images are held to this too: their `samples` must fill the picture beside `wide`.
  if (image.samples.size() != image.RowSamples() * image.height) {
    throw CoderError(coder, "the image holds " + std::to_string(image.samples.size()) +
                                " samples instead of " +
                                std::to_string(image.RowSamples() * image.height));
  }
  if (image.Wide()) {
    if (image.kind == PixelKind::Indexed) throw CoderError(coder, "a palette of 16-bit samples");
    if (image.significantBits < 1 || image.significantBits > 16) {
      throw CoderError(coder,
                       std::to_string(image.significantBits) + " significant bits of 16 a sample");
    }
    if (image.wide.size() != image.samples.size())
      throw CoderError(coder, "the 16-bit samples do not fill the image");
    // The largest value that fits: 12 significant bits give 4095, 16 give 65535. The range check
    // above keeps the shift within 1 to 16.
    const unsigned most = (1u << image.significantBits) - 1;
    for (const std::uint16_t v : image.wide) {
      if (v > most) {
        throw CoderError(coder, "a sample of " + std::to_string(v) + " over " +
                                    std::to_string(image.significantBits) + " significant bits");
      }
    }
    // Wide images end here, since the test for 8 bits a sample below would refuse them.
    return;
  }
  if (image.bits != 8) throw CoderError(coder, std::to_string(image.bits) + " bits a sample");
  if (image.kind != PixelKind::Indexed) return;
  if (image.palette.empty() || image.palette.size() > 256)
    throw CoderError(coder, "a palette of " + std::to_string(image.palette.size()) + " entries");
  // An index equal to the palette's size is already outside: 4 entries allow 0 to 3. Once this has
  // passed, ToRgb can look up the indices without std::out_of_range.
  for (const std::uint8_t index : image.samples) {
    if (index >= image.palette.size()) {
      throw CoderError(coder, "palette index " + std::to_string(index) + " outside a palette of " +
                                  std::to_string(image.palette.size()) + " entries");
    }
  }
}

void CheckFormatLimit(std::string_view coder, const Image& image, std::uint64_t most) {
  // Width is tested before height, so a picture over the limit both ways is reported as too wide.
  // A side of exactly `most` pixels passes.
  for (const auto& [size, side] : {std::pair{image.width, "wide"}, {image.height, "high"}}) {
    if (size > most) {
      throw CoderLimit(
          coder, "at most " + std::to_string(most) + " pixels " + side + " (the format's limit)");
    }
  }
}

Image Blank(std::uint32_t width, std::uint32_t height, PixelKind kind) {
  Image image;
  image.width = width;
  image.height = height;
  image.kind = kind;
  return image;
}

Image Blank(std::uint32_t width, std::uint32_t height, PixelKind kind, int significantBits) {
  Image image = Blank(width, height, kind);
  // Storage is 16 bits a sample whatever significantBits says; `samples` and `wide` stay empty for
  // the caller to size.
  image.bits = 16;
  image.significantBits = significantBits;
  return image;
}

Image ToRgb(const Image& image) {
  if (image.kind == PixelKind::Rgb) return image;
  // Built from the 8-bit `samples` alone, so the result is an 8-bit image with three samples a
  // pixel.
  Image rgb = Blank(image.width, image.height, PixelKind::Rgb);
  rgb.samples.reserve(image.samples.size() * 3);
  for (const std::uint8_t s : image.samples) {
    if (image.kind == PixelKind::Grey) {
      rgb.samples.insert(rgb.samples.end(), {s, s, s});
    } else {
      const auto& colour = image.palette.at(s);
      rgb.samples.insert(rgb.samples.end(), colour.begin(), colour.end());
    }
  }
  return rgb;
}

}  // namespace ravek::coders
