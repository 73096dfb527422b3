#include "support/encoding.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace pagelark {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; feed it in chunks that are whole
  // multiples of three bytes so the pieces join without padding in between.
  constexpr size_t CHUNK = 3 * (1 << 20);
  size_t in = 0, written = 0;
  while (in < bytes.size()) {
    const size_t n = std::min(CHUNK, bytes.size() - in);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                                   static_cast<int>(n)));
    in += n;
  }
  out.resize(written);
  return out;
}

}  // namespace pagelark
