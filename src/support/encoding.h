// Digests and encodings on top of OpenSSL. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace pagelark {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Standard Base64 (RFC 4648), padded with "=", on one line.
std::string base64_encode(std::string_view bytes);

}  // namespace pagelark
