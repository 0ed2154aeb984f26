// SPDX-License-Identifier: MIT
// JPEG 2000 through OpenJPEG, in memory: the codestream is written to and read from a byte
// buffer through OpenJPEG's stream callbacks.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "coders/image_codecs.hpp"
#include "imaging/wide_samples.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

// These deleters let unique_ptr release OpenJPEG's objects on every way out, including the
// CoderErrors thrown halfway through encoding or decoding.
struct CodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecFree>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamFree>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageFree>;

// The buffer behind a stream: `out` when writing, `in` when reading.
struct Memory {
  // Also tells the callbacks the direction: null means the stream is being read.
  Bytes* out = nullptr;
  ByteSpan in;
  // The offset of the next read or write, shared by the four callbacks below.
  std::size_t pos = 0;
  std::size_t Size() const { return out ? out->size() : in.size(); }
};

OPJ_SIZE_T WriteTo(void* buffer, OPJ_SIZE_T n, void* user) {
  auto& m = *static_cast<Memory*>(user);
  try {
    // The buffer grows only when the write passes its end. After a seek back, bytes already
    // written are replaced in place and the length stays.
    if (m.pos + n > m.out->size()) m.out->resize(m.pos + n);
  } catch (const std::bad_alloc&) {
    // The caller is a C library, so a failed allocation is reported as OpenJPEG's error value
    // instead of letting the exception pass through it.
    return static_cast<OPJ_SIZE_T>(-1);
  }
  std::memcpy(m.out->data() + m.pos, buffer, n);
  m.pos += n;
  return n;
}

OPJ_SIZE_T ReadFrom(void* buffer, OPJ_SIZE_T n, void* user) {
  auto& m = *static_cast<Memory*>(user);
  if (m.pos >= m.in.size()) return static_cast<OPJ_SIZE_T>(-1);  // the end
  // Near the end the read is cut to what is left: 10 bytes asked for with 4 remaining give 4, and
  // the next call reports the end.
  n = std::min<OPJ_SIZE_T>(n, m.in.size() - m.pos);
  std::memcpy(buffer, m.in.data() + m.pos, n);
  m.pos += n;
  return n;
}

// Moves relative to the current position, backwards when n is negative, and returns the distance
// really moved, or -1 for a move to before the start.
OPJ_OFF_T Skip(OPJ_OFF_T n, void* user) {
  auto& m = *static_cast<Memory*>(user);
  if (n < 0 && static_cast<std::size_t>(-n) > m.pos) return -1;
  // Reading stops at the end of the input. Writing may go past the end of `out`; the next WriteTo
  // then resizes over the gap, which fills it with zeros.
  if (m.out == nullptr && n > 0)
    n = std::min<OPJ_OFF_T>(n, static_cast<OPJ_OFF_T>(m.Size() - m.pos));
  m.pos = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(m.pos) + n);
  return n;
}

OPJ_BOOL Seek(OPJ_OFF_T to, void* user) {
  auto& m = *static_cast<Memory*>(user);
  // A position equal to the size is allowed: it is where the next appended byte goes.
  if (to < 0 || static_cast<std::size_t>(to) > m.Size()) return OPJ_FALSE;
  m.pos = static_cast<std::size_t>(to);
  return OPJ_TRUE;
}

// The stream keeps a pointer to `memory`, not a copy, so the caller's Memory must outlive it. Both
// callers declare the Memory first, so it is destroyed after the stream.
StreamPtr MemoryStream(const Coder& row, Memory& memory, bool input) {
  StreamPtr stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE));
  if (!stream) throw CoderError(row.name, "out of memory");
  // No free function is given, because the Memory belongs to the caller.
  opj_stream_set_user_data(stream.get(), &memory, nullptr);
  if (input) {
    // A memory buffer's length is known beforehand, and OpenJPEG uses it to judge how many bytes
    // remain in the input.
    opj_stream_set_user_data_length(stream.get(), memory.in.size());
    opj_stream_set_read_function(stream.get(), ReadFrom);
  } else {
    opj_stream_set_write_function(stream.get(), WriteTo);
  }
  opj_stream_set_skip_function(stream.get(), Skip);
  opj_stream_set_seek_function(stream.get(), Seek);
  return stream;
}

// OpenJPEG's messages, the first error kept for the exception.
void OnMessage(const char*, void*) {}
// `user` must point to a char[200] that starts zeroed: an empty text means no error so far, and
// since at most 199 characters are copied, the last byte stays the terminator.
void OnError(const char* message, void* user) {
  auto& text = *static_cast<char(*)[200]>(user);
  if (text[0] == '\0') {
    std::strncpy(text, message, sizeof text - 1);
    // OpenJPEG's messages end with a line break.
    if (char* end = std::strchr(text, '\n')) *end = '\0';
  }
}

// The first error OpenJPEG reported, or `fallback`.
std::string Reason(const char (&text)[200], const char* fallback) {
  return text[0] != '\0' ? std::string(text) : std::string(fallback);
}

// 6 resolutions, OpenJPEG's default, when the image allows: the lowest resolution is
// 2^(n-1) times smaller than the image, and OpenJPEG wants that at least one pixel.
int Resolutions(std::uint32_t width, std::uint32_t height) {
  // For 100 x 20 the shorter side, 20, shifts to 10, 5, 2, 1 and then 0, so n stops at 5. All 6
  // need a shorter side of at least 32 pixels.
  int n = 1;
  while (n < 6 && (std::min(width, height) >> n) > 0) ++n;
  return n;
}

}  // namespace

Bytes J2kEncode(const Coder& row, const Image& image) {
  CheckImage(row.name, image);
  // Only an indexed picture is converted; `source` then refers to `rgb`, otherwise to the caller's
  // image, so the samples are not copied needlessly.
  const Image rgb = image.kind == PixelKind::Indexed ? ToRgb(image) : Image{};
  const Image& source = image.kind == PixelKind::Indexed ? rgb : image;
  const int channels = source.Channels();

  opj_image_cmptparm_t parts[3];
  std::memset(parts, 0, sizeof parts);
  for (auto& part : parts) {
    // A step of 1 both ways makes the component full size, without subsampling, as J2kDecode
    // demands.
    part.dx = part.dy = 1;
    part.w = source.width;
    part.h = source.height;
    part.prec = source.Wide() ? static_cast<OPJ_UINT32>(source.significantBits) : 8;
    part.sgnd = 0;
  }
  const ImagePtr picture(opj_image_create(static_cast<OPJ_UINT32>(channels), parts,
                                          channels == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
  if (!picture) throw CoderError(row.name, "out of memory");
  // The image area has to be set apart from the component sizes; the encoder takes the picture's
  // dimensions from it.
  picture->x0 = picture->y0 = 0;
  picture->x1 = source.width;
  picture->y1 = source.height;
  // Widened before multiplying, since the product of two 32-bit sides can exceed 32 bits.
  const std::size_t pixels = std::size_t{source.width} * source.height;
  for (int c = 0; c < channels; ++c) {
    OPJ_INT32* plane = picture->comps[c].data;
    for (std::size_t i = 0; i < pixels; ++i) {
      // OpenJPEG wants one plane a component, while the image interleaves them: in RGB, the green
      // of pixel 2 comes from index 2 * 3 + 1 = 7.
      plane[i] = source.Wide() ? source.wide[i * channels + c] : source.samples[i * channels + c];
    }
  }

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.irreversible = 0;                 // the reversible 5/3 wavelet
  parameters.tcp_mct = channels == 3 ? 1 : 0;  // the reversible colour transform
  // One layer without a rate: everything, as opj_compress without -r writes.
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;
  parameters.cp_disto_alloc = 1;
  parameters.numresolution = Resolutions(source.width, source.height);

  char error[200] = "";
  const CodecPtr codec(opj_create_compress(OPJ_CODEC_J2K));
  if (!codec) throw CoderError(row.name, "out of memory");
  // Set before the encoder is configured, so that a refusal of the settings leaves its reason in
  // `error`.
  opj_set_error_handler(codec.get(), OnError, &error);
  opj_set_warning_handler(codec.get(), OnMessage, nullptr);
  opj_set_info_handler(codec.get(), OnMessage, nullptr);
  if (!opj_setup_encoder(codec.get(), &parameters, picture.get()))
    throw CoderError(row.name, Reason(error, "settings refused"));

  Bytes out;
  Memory memory{&out, {}, 0};
  const StreamPtr stream = MemoryStream(row, memory, false);
  // The three calls must run in this order, and a failure skips the rest. opj_end_compress writes
  // the closing marker and flushes what the stream still buffers, so `out` is complete only after
  // it.
  if (!opj_start_compress(codec.get(), picture.get(), stream.get()) ||
      !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get())) {
    throw CoderError(row.name, Reason(error, "encoder failed"));
  }
  return out;
}

Image J2kDecode(const Coder& row, ByteSpan stream) {
  char error[200] = "";
  const CodecPtr codec(opj_create_decompress(OPJ_CODEC_J2K));
  if (!codec) throw CoderError(row.name, "out of memory");
  opj_set_error_handler(codec.get(), OnError, &error);
  opj_set_warning_handler(codec.get(), OnMessage, nullptr);
  opj_set_info_handler(codec.get(), OnMessage, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters))
    throw CoderError(row.name, Reason(error, "settings refused"));

  Memory memory{nullptr, stream, 0};
  const StreamPtr input = MemoryStream(row, memory, true);
  opj_image_t* raw = nullptr;
  const bool header = opj_read_header(input.get(), codec.get(), &raw);
  // Takes ownership before the result is tested, so an image allocated by a header read that then
  // fails is still released.
  const ImagePtr picture(raw);
  if (!header || !opj_decode(codec.get(), input.get(), picture.get()) ||
      !opj_end_decompress(codec.get(), input.get())) {
    throw CoderError(row.name, Reason(error, "damaged stream"));
  }

  const OPJ_UINT32 channels = picture->numcomps;
  if (channels != 1 && channels != 3) throw CoderError(row.name, "not 1 or 3 components");
  // The image area may start away from the origin, so the size is the difference of its corners.
  const OPJ_UINT32 width = picture->x1 - picture->x0, height = picture->y1 - picture->y0;
  const OPJ_UINT32 bits = picture->comps[0].prec;
  for (OPJ_UINT32 c = 0; c < channels; ++c) {
    const opj_image_comp_t& part = picture->comps[c];
    // The copy below indexes every plane with the same width and height and one value range, so a
    // component that differs from the first in precision, or from the picture in size, is refused
    // here.
    if (part.prec != bits || bits < 1 || bits > 16 || part.sgnd || part.dx != 1 || part.dy != 1 ||
        part.w != width || part.h != height || part.data == nullptr) {
      throw CoderError(row.name, "not full-size unsigned components of one precision, 1 to 16");
    }
  }
  // Components of 8 bits are an 8-bit image; of any other precision, one of 16-bit samples.
  const PixelKind kind = channels == 3 ? PixelKind::Rgb : PixelKind::Grey;
  Image image =
      bits == 8 ? Blank(width, height, kind) : Blank(width, height, kind, static_cast<int>(bits));
  // Both kinds need `samples` sized: 8-bit values are written straight into it, while for a wide
  // image it stays zero until FillHighBytes.
  image.samples.resize(image.RowSamples() * height);
  if (image.Wide()) image.wide.resize(image.samples.size());
  const std::size_t pixels = std::size_t{width} * height;
  const OPJ_INT32 most = (OPJ_INT32{1} << bits) - 1;
  for (OPJ_UINT32 c = 0; c < channels; ++c) {
    const OPJ_INT32* plane = picture->comps[c].data;
    for (std::size_t i = 0; i < pixels; ++i) {
      // Tested before the narrowing casts, which would otherwise wrap silently: at 8 bits a value
      // of 256 would become 0.
      if (plane[i] < 0 || plane[i] > most) {
        throw CoderError(row.name, "sample outside 0 to " + std::to_string(most));
      }
      if (image.Wide()) {
        image.wide[i * channels + c] = static_cast<std::uint16_t>(plane[i]);
      } else {
        image.samples[i * channels + c] = static_cast<std::uint8_t>(plane[i]);
      }
    }
  }
  // Has to follow the loop, because it derives `samples` from the finished `wide`.
  if (image.Wide()) imaging::FillHighBytes(image);
  return image;
}

std::string J2kVersion() { return opj_version(); }

}  // namespace ravek::coders
