// SPDX-License-Identifier: MIT
// JPEG XL through libjxl, without a thread runner: one thread, and the same bytes on every
// machine.
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "coders/image_codecs.hpp"
#include "imaging/wide_samples.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

// Deleter for the unique_ptr in JxlEncode, so a throw from any later step still destroys the
// encoder, and with it the frame settings it owns.
struct EncoderFree {
  void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
// Same for JxlDecode, which leaves by a throw from many places inside its event loop.
struct DecoderFree {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

// Reads the error that the encoder itself remembers, since a JxlEncoderStatus says only that a
// call failed. The encoder must therefore still be alive when this runs.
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

// For calls where anything but success is fatal. The output loop in JxlEncode can't use it,
// because there JXL_ENC_NEED_MORE_OUTPUT is a normal answer.
void Check(std::string_view coder, JxlEncoder* enc, JxlEncoderStatus status) {
  if (status != JXL_ENC_SUCCESS) throw CoderError(coder, EncoderErrorText(enc));
}

}  // namespace

// Sets up the encoder in the order libjxl expects: basic info, colour encoding, frame settings,
// pixels, close, and then output. The row's level is passed on as libjxl's effort; it changes time
// and size, not the pixels, as the frame is lossless.
Bytes JxlEncode(const Coder& row, const Image& image) {
  const std::string_view coder = row.name;
  const int effort = row.level;
  CheckImage(coder, image);
  // The size header holds up to 2^30 a side; the highest level allows 2^40 pixels in all.
  CheckFormatLimit(coder, image, std::uint64_t{1} << 30);
  // Each side is at most 2^30 by now, so the 64-bit product is at most 2^60 and can't wrap.
  if (std::uint64_t{image.width} * image.height > std::uint64_t{1} << 40)
    throw CoderLimit(coder, "at most 2^40 pixels in all (the format's limit)");
  // The API takes pixels, not palettes; the modular coder finds a palette by itself.
  const Image rgb = image.kind == PixelKind::Indexed ? ToRgb(image) : Image{};
  // A reference, so a picture that is not Indexed is not copied. From here on only `source` may be
  // read: `image` may still hold palette indices.
  const Image& source = image.kind == PixelKind::Indexed ? rgb : image;
  const auto channels = static_cast<std::uint32_t>(source.Channels());

  const std::unique_ptr<JxlEncoder, EncoderFree> owner(JxlEncoderCreate(nullptr));
  JxlEncoder* enc = owner.get();
  if (!enc) throw CoderError(coder, "out of memory");
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = source.width;
  info.ysize = source.height;
  // 16-bit pictures at the bits they use. libjxl takes 16-bit input as 0..65535 and scales it
  // to those bits: each sample goes in as a 16-bit PNG stores it (shifted up, its bits repeated
  // below), which scales back to itself exactly.
  const int bits = source.Wide() ? source.significantBits : 8;
  // Filled just for wide pictures of fewer than 16 bits. It has to outlive the if, because
  // `sixteen` may refer to it until the frame is added.
  std::vector<std::uint16_t> stored;
  if (source.Wide() && bits < 16) {
    // With 10 bits, 512 goes in as 512 << 6 | 512 >> 4 = 32800, and 32800 * 1023 / 65535 rounds
    // back to 512.
    stored.resize(source.wide.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
      stored[i] = imaging::StoredSixteen(source.wide[i], bits);
  }
  // For an 8-bit picture this is the empty `stored`, which is then not read: the frame comes from
  // source.samples.
  const std::vector<std::uint16_t>& sixteen = bits < 16 ? stored : source.wide;
  info.bits_per_sample = static_cast<std::uint32_t>(bits);
  info.exponent_bits_per_sample = 0;
  info.num_color_channels = channels;
  info.uses_original_profile = JXL_TRUE;  // lossless needs the samples in their own space
  Check(coder, enc, JxlEncoderSetBasicInfo(enc, &info));
  JxlColorEncoding colour;
  // The grey flag has to agree with num_color_channels, or libjxl refuses the colour encoding.
  JxlColorEncodingSetToSRGB(&colour, channels == 1 ? JXL_TRUE : JXL_FALSE);
  Check(coder, enc, JxlEncoderSetColorEncoding(enc, &colour));

  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);  // enc owns it
  if (!settings) throw CoderError(coder, "out of memory");
  // Depends on uses_original_profile being set above; libjxl refuses a lossless frame without it.
  Check(coder, enc, JxlEncoderSetFrameLossless(settings, JXL_TRUE));
  Check(coder, enc,
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort));
  if (source.Wide()) {
    // The samples are uint16_t in memory, hence the native byte order; the final 0 means rows
    // follow each other without padding. The size passed below is in bytes, two a sample.
    const JxlPixelFormat format{channels, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    Check(coder, enc,
          JxlEncoderAddImageFrame(settings, &format, sixteen.data(), sixteen.size() * 2));
  } else {
    const JxlPixelFormat format{channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    Check(coder, enc,
          JxlEncoderAddImageFrame(settings, &format, source.samples.data(), source.samples.size()));
  }
  // Tells libjxl that no frame follows. It must come before the output loop, or the encoder can't
  // finish the stream.
  JxlEncoderCloseInput(enc);

  // Just a first guess that the loop can grow: 10000 samples start with 9096 bytes, then 18192.
  Bytes out(4096 + source.samples.size() / 2);
  std::size_t written = 0;
  for (;;) {
    // Worked out afresh each round, because the resize below may have moved the buffer. libjxl
    // advances `next` past what it wrote, which gives the new `written`.
    std::uint8_t* next = out.data() + written;
    std::size_t avail = out.size() - written;
    const JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
    written = static_cast<std::size_t>(next - out.data());
    if (status == JXL_ENC_SUCCESS) break;
    if (status != JXL_ENC_NEED_MORE_OUTPUT) throw CoderError(coder, EncoderErrorText(enc));
    out.resize(out.size() * 2);
  }
  // Cuts off the unused tail, so the size of the result is the size of the stream.
  out.resize(written);
  return out;
}

// Driven by libjxl's events: basic info sets `image`, `bits` and `format`, the buffer request uses
// them, and the full image is confirmed before success returns it.
Image JxlDecode(const Coder& row, ByteSpan stream) {
  const std::unique_ptr<JxlDecoder, DecoderFree> owner(JxlDecoderCreate(nullptr));
  JxlDecoder* dec = owner.get();
  if (!dec) throw CoderError(row.name, "out of memory");
  if (JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec, stream.data(), stream.size()) != JXL_DEC_SUCCESS) {
    throw CoderError(row.name, "decoder refused the stream");
  }
  // The whole stream is already set as input; this lets the decoder tell a finished stream from
  // one that stops early.
  JxlDecoderCloseInput(dec);
  Image image;
  int bits = 8;
  JxlPixelFormat format{};
  bool frameSeen = false;
  for (;;) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS)
          throw CoderError(row.name, "damaged stream");
        // Extra channels such as alpha and floating-point samples are refused here, as the code
        // below has no place for them.
        if (info.bits_per_sample < 1 || info.bits_per_sample > 16 ||
            info.exponent_bits_per_sample != 0 || info.num_extra_channels != 0 ||
            (info.num_color_channels != 1 && info.num_color_channels != 3)) {
          throw CoderError(row.name, "not a grey or RGB image of 1 to 16 bits a sample");
        }
        const PixelKind kind = info.num_color_channels == 3 ? PixelKind::Rgb : PixelKind::Grey;
        bits = static_cast<int>(info.bits_per_sample);
        image = bits == 8 ? Blank(info.xsize, info.ysize, kind)
                          : Blank(info.xsize, info.ysize, kind, bits);
        format = {info.num_color_channels, bits == 8 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16,
                  JXL_NATIVE_ENDIAN, 0};
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        std::size_t size = 0;
        const std::size_t count = image.RowSamples() * image.height;
        // The size libjxl will write must equal the memory about to be allocated, so a
        // disagreement between `format` and `image` ends here and not in a write past the buffer.
        if (JxlDecoderImageOutBufferSize(dec, &format, &size) != JXL_DEC_SUCCESS ||
            size != count * (image.Wide() ? 2 : 1)) {
          throw CoderError(row.name, "unexpected image size");
        }
        image.samples.resize(count);
        if (image.Wide()) image.wide.resize(count);
        // libjxl writes through this pointer during later rounds of the loop, so neither vector
        // may be resized before the image is complete.
        void* buffer = image.Wide() ? static_cast<void*>(image.wide.data()) : image.samples.data();
        if (JxlDecoderSetImageOutBuffer(dec, &format, buffer, size) != JXL_DEC_SUCCESS) {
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
        if (image.Wide()) {
          // libjxl gives 16-bit output as 0..65535: back to the stream's bits, rounded.
          const std::uint32_t most = (1u << bits) - 1;
          // With 10 bits, 32800 gives (32800 * 1023 + 32767) / 65535 = 512. Even 65535 * 65535 +
          // 32767 fits in 32 bits.
          for (std::uint16_t& v : image.wide)
            v = static_cast<std::uint16_t>((std::uint32_t{v} * most + 32767) / 65535);
          // Has to come after the scaling, which changes the values in `wide`.
          imaging::FillHighBytes(image);
        }
        return image;
      // All the input was given at the start, so a request for more means the stream ends too
      // soon.
      case JXL_DEC_NEED_MORE_INPUT:
        throw CoderError(row.name, "truncated stream");
      default:
        throw CoderError(row.name, "damaged stream");
    }
  }
}

std::string JxlVersion() {
  // 1002003 gives "1.2.3".
  const std::uint32_t v = JxlEncoderVersion();  // major * 1000000 + minor * 1000 + patch
  return std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." +
         std::to_string(v % 1000);
}

}  // namespace ravek::coders
