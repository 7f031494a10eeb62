// SSH message numbers and disconnect reason codes (RFC 4250, RFC 8308).
#pragma once

#include <cstdint>

namespace ssh {

namespace msg {
// Transport layer generic.
inline constexpr std::uint8_t kDisconnect = 1;
inline constexpr std::uint8_t kIgnore = 2;
inline constexpr std::uint8_t kUnimplemented = 3;
inline constexpr std::uint8_t kDebug = 4;
inline constexpr std::uint8_t kServiceRequest = 5;
inline constexpr std::uint8_t kServiceAccept = 6;
inline constexpr std::uint8_t kExtInfo = 7;
// Algorithm negotiation and key exchange.
inline constexpr std::uint8_t kKexInit = 20;
inline constexpr std::uint8_t kNewKeys = 21;
inline constexpr std::uint8_t kKexEcdhInit = 30;  // also KEXDH_INIT
inline constexpr std::uint8_t kKexEcdhReply = 31;  // also KEXDH_REPLY
// User authentication.
inline constexpr std::uint8_t kUserauthRequest = 50;
inline constexpr std::uint8_t kUserauthFailure = 51;
inline constexpr std::uint8_t kUserauthSuccess = 52;
inline constexpr std::uint8_t kUserauthBanner = 53;
inline constexpr std::uint8_t kUserauthPkOk = 60;
// Connection protocol.
inline constexpr std::uint8_t kGlobalRequest = 80;
inline constexpr std::uint8_t kRequestSuccess = 81;
inline constexpr std::uint8_t kRequestFailure = 82;
inline constexpr std::uint8_t kChannelOpen = 90;
inline constexpr std::uint8_t kChannelOpenConfirmation = 91;
inline constexpr std::uint8_t kChannelOpenFailure = 92;
inline constexpr std::uint8_t kChannelWindowAdjust = 93;
inline constexpr std::uint8_t kChannelData = 94;
inline constexpr std::uint8_t kChannelExtendedData = 95;
inline constexpr std::uint8_t kChannelEof = 96;
inline constexpr std::uint8_t kChannelClose = 97;
inline constexpr std::uint8_t kChannelRequest = 98;
inline constexpr std::uint8_t kChannelSuccess = 99;
inline constexpr std::uint8_t kChannelFailure = 100;

// Messages a side may send between its KEXINIT and its NEWKEYS: the generic transport ones except the
// service messages, and the key exchange ones except a further KEXINIT.
constexpr bool allowed_during_kex(std::uint8_t type) {
  return (type >= kDisconnect && type <= kDebug) || (type >= kNewKeys && type <= 49);
}
}  // namespace msg

namespace disconnect {
inline constexpr std::uint32_t kHostNotAllowedToConnect = 1;
inline constexpr std::uint32_t kProtocolError = 2;
inline constexpr std::uint32_t kKeyExchangeFailed = 3;
inline constexpr std::uint32_t kReserved = 4;
inline constexpr std::uint32_t kMacError = 5;
inline constexpr std::uint32_t kCompressionError = 6;
inline constexpr std::uint32_t kServiceNotAvailable = 7;
inline constexpr std::uint32_t kProtocolVersionNotSupported = 8;
inline constexpr std::uint32_t kHostKeyNotVerifiable = 9;
inline constexpr std::uint32_t kConnectionLost = 10;
inline constexpr std::uint32_t kByApplication = 11;
inline constexpr std::uint32_t kTooManyConnections = 12;
inline constexpr std::uint32_t kAuthCancelledByUser = 13;
inline constexpr std::uint32_t kNoMoreAuthMethodsAvailable = 14;
inline constexpr std::uint32_t kIllegalUserName = 15;
}  // namespace disconnect

}  // namespace ssh
