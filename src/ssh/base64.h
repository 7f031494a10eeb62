// Standard base64 (RFC 4648 section 4), as SSH uses it in authorized_keys lines, PEM bodies and
// fingerprints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ssh {

std::string base64_encode(std::string_view data);           // padded with '=' to a multiple of 4
std::string base64_encode_unpadded(std::string_view data);  // the form of "SHA256:" fingerprints

// Strict decoding: only the standard alphabet, length a multiple of 4, '=' only as the final one or two
// characters, and the unused bits of the last character zero. No whitespace. Anything else is nullopt,
// so one key has exactly one text form and nothing can be smuggled in the slack bits.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ssh
