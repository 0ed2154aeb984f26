// SPDX-License-Identifier: MIT
// SHA-256 as the records carry it: lowercase hexadecimal. Nettle's, which uses the
// processor's SHA instructions where it has them.
#pragma once

#include <nettle/sha2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravek::batch {

class Sha256 {
 public:
  Sha256() { ::sha256_init(&context_); }
  void Add(std::span<const std::uint8_t> bytes) {
    ::sha256_update(&context_, bytes.size(), bytes.data());
  }
  void Add(std::string_view text) {
    ::sha256_update(&context_, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  }
  // The digest of what was added; the hash starts anew.
  std::string Hex() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    ::sha256_digest(&context_, sizeof digest, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t b : digest) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }

 private:
  ::sha256_ctx context_;
};

}  // namespace ravek::batch
