// SPDX-License-Identifier: MIT
// JPEG XL through libjxl, without a thread runner: one thread, and the same bytes on every
// machine.
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <cstdint>
#include <memory>

#include "coders/image_codecs.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

struct EncoderFree {
  void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
struct DecoderFree {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

std::string EncoderErrorText(JxlEncoder* enc) {
  switch (JxlEncoderGetError(enc)) {
    case JXL_ENC_ERR_OOM:
      return "out of memory";
    case JXL_ENC_ERR_BAD_INPUT:
      return "input refused";
    case JXL_ENC_ERR_NOT_SUPPORTED:
      return "not supported";
    case JXL_ENC_ERR_API_USAGE:
      return "wrong use of the library";
    default:
      return "encoder error";
  }
}

void Check(std::string_view coder, JxlEncoder* enc, JxlEncoderStatus status) {
  if (status != JXL_ENC_SUCCESS) throw CoderError(coder, EncoderErrorText(enc));
}

}  // namespace

Bytes JxlEncode(const Coder& row, const Image& image) {
  const std::string_view coder = row.name;
  const int effort = row.level;
  CheckImage(coder, image);
  // The size header holds up to 2^30 a side; the highest level allows 2^40 pixels in all.
  CheckFormatLimit(coder, image, std::uint64_t{1} << 30);
  if (std::uint64_t{image.width} * image.height > std::uint64_t{1} << 40)
    throw CoderLimit(coder, "at most 2^40 pixels in all (the format's limit)");
  // The API takes pixels, not palettes; the modular coder finds a palette by itself.
  const Image rgb = image.kind == PixelKind::Indexed ? ToRgb(image) : Image{};
  const Image& source = image.kind == PixelKind::Indexed ? rgb : image;
  const auto channels = static_cast<std::uint32_t>(source.Channels());

  const std::unique_ptr<JxlEncoder, EncoderFree> owner(JxlEncoderCreate(nullptr));
  JxlEncoder* enc = owner.get();
  if (!enc) throw CoderError(coder, "out of memory");
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = source.width;
  info.ysize = source.height;
  info.bits_per_sample = 8;
  info.exponent_bits_per_sample = 0;
  info.num_color_channels = channels;
  info.uses_original_profile = JXL_TRUE;  // lossless needs the samples in their own space
  Check(coder, enc, JxlEncoderSetBasicInfo(enc, &info));
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, channels == 1 ? JXL_TRUE : JXL_FALSE);
  Check(coder, enc, JxlEncoderSetColorEncoding(enc, &colour));

  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);  // enc owns it
  if (!settings) throw CoderError(coder, "out of memory");
  Check(coder, enc, JxlEncoderSetFrameLossless(settings, JXL_TRUE));
  Check(coder, enc,
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort));
  const JxlPixelFormat format{channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  Check(coder, enc,
        JxlEncoderAddImageFrame(settings, &format, source.samples.data(), source.samples.size()));
  JxlEncoderCloseInput(enc);

  Bytes out(4096 + source.samples.size() / 2);
  std::size_t written = 0;
  for (;;) {
    std::uint8_t* next = out.data() + written;
    std::size_t avail = out.size() - written;
    const JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
    written = static_cast<std::size_t>(next - out.data());
    if (status == JXL_ENC_SUCCESS) break;
    if (status != JXL_ENC_NEED_MORE_OUTPUT) throw CoderError(coder, EncoderErrorText(enc));
    out.resize(out.size() * 2);
  }
  out.resize(written);
  return out;
}

Image JxlDecode(const Coder& row, ByteSpan stream) {
  const std::unique_ptr<JxlDecoder, DecoderFree> owner(JxlDecoderCreate(nullptr));
  JxlDecoder* dec = owner.get();
  if (!dec) throw CoderError(row.name, "out of memory");
  if (JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec, stream.data(), stream.size()) != JXL_DEC_SUCCESS) {
    throw CoderError(row.name, "decoder refused the stream");
  }
  JxlDecoderCloseInput(dec);
  Image image;
  JxlPixelFormat format{};
  bool frameSeen = false;
  for (;;) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS)
          throw CoderError(row.name, "damaged stream");
        if (info.bits_per_sample != 8 || info.exponent_bits_per_sample != 0 ||
            info.num_extra_channels != 0 ||
            (info.num_color_channels != 1 && info.num_color_channels != 3)) {
          throw CoderError(row.name, "not an 8-bit grey or RGB image");
        }
        image = {info.xsize,
                 info.ysize,
                 info.num_color_channels == 3 ? PixelKind::Rgb : PixelKind::Grey,
                 {},
                 {}};
        format = {info.num_color_channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        std::size_t size = 0;
        if (JxlDecoderImageOutBufferSize(dec, &format, &size) != JXL_DEC_SUCCESS ||
            size != image.RowSamples() * image.height) {
          throw CoderError(row.name, "unexpected image size");
        }
        image.samples.resize(size);
        if (JxlDecoderSetImageOutBuffer(dec, &format, image.samples.data(), size) !=
            JXL_DEC_SUCCESS) {
          throw CoderError(row.name, "decoder refused the output buffer");
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        if (frameSeen) throw CoderError(row.name, "more than one frame");
        frameSeen = true;
        break;
      case JXL_DEC_SUCCESS:
        if (!frameSeen) throw CoderError(row.name, "no image in the stream");
        return image;
      case JXL_DEC_NEED_MORE_INPUT:
        throw CoderError(row.name, "truncated stream");
      default:
        throw CoderError(row.name, "damaged stream");
    }
  }
}

std::string JxlVersion() {
  const std::uint32_t v = JxlEncoderVersion();  // major * 1000000 + minor * 1000 + patch
  return std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." +
         std::to_string(v % 1000);
}

}  // namespace ravek::coders
