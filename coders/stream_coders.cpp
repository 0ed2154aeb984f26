// SPDX-License-Identifier: MIT
#include "coders/stream_coders.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace ravek::coders {
namespace {

// Libraries take a pointer even for 0 bytes; some refuse a null one.
const std::uint8_t kNoByte = 0;
const std::uint8_t* In(ByteSpan data) { return data.empty() ? &kNoByte : data.data(); }

// Decoders write into `size` + 1 bytes: a stream that fills them decodes to too much.
Bytes DecodeBuffer(std::size_t size) { return Bytes(size + 1); }
void FitDecoded(std::string_view coder, Bytes& out, std::size_t decoded, std::size_t size) {
  if (decoded > size) {
    throw CoderError(coder, "the stream decodes to more than " + std::to_string(size) + " bytes");
  }
  out.resize(decoded);
}

// ---- xz

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&s); }
};

struct ZstdFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The contexts of a KeptStreamContexts scope on this thread, or null: xz's encoder and decoder,
// and zstd's encoder with its worker thread and tables (zstd's frames do not depend on a
// context's past).
struct KeptContexts {
  LzmaStream encoder, decoder;
  std::unique_ptr<ZSTD_CCtx, ZstdFree> zstd;
};
thread_local std::unique_ptr<KeptContexts> kept;

std::uint32_t Preset(const Coder& row) {
  return static_cast<std::uint32_t>(row.level) | (row.extreme ? LZMA_PRESET_EXTREME : 0);
}

std::string LzmaText(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_FORMAT_ERROR:
      return "not an .xz stream";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "damaged stream";
    case LZMA_BUF_ERROR:
      return "truncated stream";
    default:
      return "liblzma error " + std::to_string(static_cast<int>(ret));
  }
}

// ---- zstd

void ZstdSet(const Coder& row, ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
  const std::size_t ret = ZSTD_CCtx_setParameter(cctx, parameter, value);
  if (ZSTD_isError(ret)) throw CoderError(row.name, ZSTD_getErrorName(ret));
}

// ---- brotli

struct BrotliFree {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};

void BrotliSet(const Coder& row, BrotliEncoderState* s, BrotliEncoderParameter parameter,
               std::uint32_t value) {
  if (!BrotliEncoderSetParameter(s, parameter, value))
    throw CoderError(row.name, "parameter refused");
}

std::string Bzip2Text(int ret) {
  switch (ret) {
    case BZ_MEM_ERROR:
      return "out of memory";
    case BZ_DATA_ERROR:
      return "damaged stream";
    case BZ_DATA_ERROR_MAGIC:
      return "not a bzip2 stream";
    case BZ_UNEXPECTED_EOF:
      return "truncated stream";
    default:
      return "libbz2 error " + std::to_string(ret);
  }
}

}  // namespace

KeptStreamContexts::KeptStreamContexts() {
  if (kept == nullptr) {
    kept = std::make_unique<KeptContexts>();
    owner_ = true;
  }
}

KeptStreamContexts::~KeptStreamContexts() {
  if (owner_) kept.reset();
}

Bytes XzCompress(const Coder& row, ByteSpan data) {
  LzmaStream fresh;
  lzma_stream& z = kept != nullptr ? kept->encoder.s : fresh.s;
  // The stream encoder, not the single-call buffer encoder: xz writes block headers without
  // sizes, and so does this one. A kept encoder starts afresh here, in the memory it had.
  if (const lzma_ret ret = lzma_easy_encoder(&z, Preset(row), LZMA_CHECK_CRC64); ret != LZMA_OK) {
    throw CoderError(row.name, LzmaText(ret));
  }
  const std::uint64_t before = z.total_out;
  const auto written = [&] { return static_cast<std::size_t>(z.total_out - before); };
  Bytes out(lzma_stream_buffer_bound(data.size()));
  z.next_in = In(data);
  z.avail_in = data.size();
  for (;;) {
    z.next_out = out.data() + written();
    z.avail_out = out.size() - written();
    const lzma_ret ret = lzma_code(&z, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw CoderError(row.name, LzmaText(ret));
    out.resize(out.size() * 2);
  }
  out.resize(written());
  return out;
}

Bytes XzDecompress(const Coder& row, ByteSpan stream, std::size_t size) {
  LzmaStream fresh;
  lzma_stream& z = kept != nullptr ? kept->decoder.s : fresh.s;
  if (const lzma_ret ret = lzma_stream_decoder(&z, UINT64_MAX, 0); ret != LZMA_OK)
    throw CoderError(row.name, LzmaText(ret));
  const std::uint64_t before = z.total_out;
  Bytes out = DecodeBuffer(size);
  z.next_in = In(stream);
  z.avail_in = stream.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  // liblzma answers LZMA_OK to the first call that makes no progress, LZMA_BUF_ERROR to the
  // second: a cut stream ends the loop too.
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && z.avail_out > 0) ret = lzma_code(&z, LZMA_FINISH);
  if (ret != LZMA_OK && ret != LZMA_STREAM_END) throw CoderError(row.name, LzmaText(ret));
  FitDecoded(row.name, out, static_cast<std::size_t>(z.total_out - before), size);
  if (z.avail_in != 0) throw CoderError(row.name, "data after the end of the stream");
  return out;
}

std::string XzVersion() { return lzma_version_string(); }

Bytes ZstdCompress(const Coder& row, ByteSpan data) {
  std::unique_ptr<ZSTD_CCtx, ZstdFree> fresh;
  std::unique_ptr<ZSTD_CCtx, ZstdFree>& cctx = kept != nullptr ? kept->zstd : fresh;
  if (!cctx) cctx.reset(ZSTD_createCCtx());
  if (!cctx) throw CoderError(row.name, "out of memory");
  // A kept context starts afresh, every parameter back to its default, in the memory it had.
  if (const std::size_t ret = ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
      ZSTD_isError(ret))
    throw CoderError(row.name, ZSTD_getErrorName(ret));
  ZstdSet(row, cctx.get(), ZSTD_c_compressionLevel, row.level);
  // --long: long-distance matching with the row's window (shrunk to fit a smaller input).
  ZstdSet(row, cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
  ZstdSet(row, cctx.get(), ZSTD_c_windowLog, row.window);
  ZstdSet(row, cctx.get(), ZSTD_c_contentSizeFlag, 1);
  ZstdSet(row, cctx.get(), ZSTD_c_checksumFlag, 1);
  ZstdSet(row, cctx.get(), ZSTD_c_dictIDFlag, 0);
  // The command-line tool compresses in one worker thread by default. Above zstd's smallest
  // job (512 KiB) a worker writes other frames than a single-threaded encoder; below, libzstd
  // works single-threaded either way.
  ZstdSet(row, cctx.get(), ZSTD_c_nbWorkers, 1);
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), In(data), data.size());
  if (ZSTD_isError(n)) throw CoderError(row.name, ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Bytes ZstdDecompress(const Coder& row, ByteSpan stream, std::size_t size) {
  Bytes out = DecodeBuffer(size);
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), In(stream), stream.size());
  if (ZSTD_isError(n)) throw CoderError(row.name, ZSTD_getErrorName(n));
  FitDecoded(row.name, out, n, size);
  return out;
}

std::string ZstdVersion() { return ZSTD_versionString(); }

Bytes BrotliCompress(const Coder& row, ByteSpan data) {
  const std::unique_ptr<BrotliEncoderState, BrotliFree> s(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!s) throw CoderError(row.name, "out of memory");
  // The parameters the command-line tool sets for a file: it gives the file's size, capped at
  // 1 GiB, as size hint. Streaming, not BrotliEncoderCompress(), which writes a different
  // stream for empty input.
  BrotliSet(row, s.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(row.level));
  BrotliSet(row, s.get(), BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(row.window));
  BrotliSet(row, s.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  if (!data.empty()) {
    BrotliSet(row, s.get(), BROTLI_PARAM_SIZE_HINT,
              static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), std::size_t{1} << 30)));
  }
  const std::uint8_t* nextIn = In(data);
  std::size_t availIn = data.size();
  Bytes out(data.size() + data.size() / 8 + 64);
  std::size_t written = 0;
  while (!BrotliEncoderIsFinished(s.get())) {
    if (written == out.size()) out.resize(out.size() * 2);
    std::uint8_t* nextOut = out.data() + written;
    std::size_t availOut = out.size() - written;
    if (!BrotliEncoderCompressStream(s.get(), BROTLI_OPERATION_FINISH, &availIn, &nextIn, &availOut,
                                     &nextOut, nullptr)) {
      throw CoderError(row.name, "encoder failed");
    }
    written = static_cast<std::size_t>(nextOut - out.data());
  }
  out.resize(written);
  return out;
}

Bytes BrotliDecompress(const Coder& row, ByteSpan stream, std::size_t size) {
  Bytes out = DecodeBuffer(size);
  std::size_t decoded = out.size();
  const BrotliDecoderResult ret =
      BrotliDecoderDecompress(stream.size(), In(stream), &decoded, out.data());
  if (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    decoded = out.size();
  } else if (ret != BROTLI_DECODER_RESULT_SUCCESS) {
    throw CoderError(row.name, "damaged or truncated stream");
  }
  FitDecoded(row.name, out, decoded, size);
  return out;
}

std::string BrotliVersion() {
  const std::uint32_t v = BrotliEncoderVersion();  // major << 24 | minor << 12 | patch
  return std::to_string(v >> 24) + "." + std::to_string((v >> 12) & 0xFFF) + "." +
         std::to_string(v & 0xFFF);
}

Bytes Bzip2Compress(const Coder& row, ByteSpan data) {
  if (data.size() > UINT_MAX / 2) throw CoderError(row.name, "input above 2 GiB");
  // The documented worst case: 1% more than the input, plus 600 bytes.
  Bytes out(data.size() + data.size() / 100 + 601);
  unsigned n = static_cast<unsigned>(out.size());
  const int ret =
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                               const_cast<char*>(reinterpret_cast<const char*>(In(data))),
                               static_cast<unsigned>(data.size()), row.level, 0, 30);
  if (ret != BZ_OK) throw CoderError(row.name, Bzip2Text(ret));
  out.resize(n);
  return out;
}

Bytes Bzip2Decompress(const Coder& row, ByteSpan stream, std::size_t size) {
  if (size >= UINT_MAX / 2 || stream.size() > UINT_MAX / 2)
    throw CoderError(row.name, "stream above 2 GiB");
  Bytes out = DecodeBuffer(size);
  unsigned n = static_cast<unsigned>(out.size());
  const int ret =
      BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                 const_cast<char*>(reinterpret_cast<const char*>(In(stream))),
                                 static_cast<unsigned>(stream.size()), 0, 0);
  if (ret == BZ_OUTBUFF_FULL) {
    n = static_cast<unsigned>(out.size());
  } else if (ret != BZ_OK) {
    throw CoderError(row.name, Bzip2Text(ret));
  }
  FitDecoded(row.name, out, n, size);
  return out;
}

std::string Bzip2Version() {
  const std::string v = BZ2_bzlibVersion();  // "1.0.8, 13-Jul-2019"
  return v.substr(0, v.find(','));
}

}  // namespace ravek::coders
