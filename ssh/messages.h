// Every SSH message this client sends or receives, one struct each, with its encoder and
// decoder. Decoded string fields borrow from the packet they were parsed from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/wire.h"

namespace ssh {

// The values are the first byte of a payload, hence the uint8_t base. Types 30 and 31 depend on
// the negotiated method, so they have meaning only during a key exchange.
enum MsgType : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,   // also KEXDH_INIT
  kMsgKexEcdhReply = 31,  // also KEXDH_REPLY
  kMsgUserAuthRequest = 50,
  kMsgUserAuthFailure = 51,
  kMsgUserAuthSuccess = 52,
  kMsgUserAuthBanner = 53,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirm = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Channel open failure reasons, RFC 4254 section 5.1.
enum RejectionReason : uint32_t {
  kProhibited = 1,
  kConnectionFailed = 2,
  kUnknownChannelType = 3,
  kResourceShortage = 4,
};

// The error for a message that does not parse: "ssh: short read" style, with the type.
base::Error ParseError(uint8_t type);
// For a message that arrives out of turn, as opposed to one whose fields cannot be read.
base::Error UnexpectedMessageError(uint8_t expected, uint8_t got);

// When sending, the views borrow from the caller's strings, which must last until Marshal returns.
struct DisconnectMsg {
  static constexpr uint8_t kType = kMsgDisconnect;
  uint32_t reason = 0;
  std::string_view message;
  std::string_view language;
  Bytes Marshal() const;
  static base::Result<DisconnectMsg> Parse(std::span<const uint8_t> p);
};

struct UnimplementedMsg {
  static constexpr uint8_t kType = kMsgUnimplemented;
  // Sequence number of the packet the peer did not recognise, not a message type.
  uint32_t seq = 0;
  static base::Result<UnimplementedMsg> Parse(std::span<const uint8_t> p);
};

struct ServiceRequestMsg {
  static constexpr uint8_t kType = kMsgServiceRequest;
  std::string_view service;
  Bytes Marshal() const;
};

// Parse does not compare service with the one requested; that is left to the caller.
struct ServiceAcceptMsg {
  static constexpr uint8_t kType = kMsgServiceAccept;
  std::string_view service;
  static base::Result<ServiceAcceptMsg> Parse(std::span<const uint8_t> p);
};

// The name lists are owned copies, so the struct can outlive its packet. The exchange hash still
// needs the payload bytes themselves, which KexMagics takes separately.
struct KexInitMsg {
  static constexpr uint8_t kType = kMsgKexInit;
  std::array<uint8_t, 16> cookie{};
  // Declared in wire order. Each list runs from most to least preferred, so its order matters in
  // negotiation.
  std::vector<std::string> kexAlgos, hostKeyAlgos, ciphersClientServer, ciphersServerClient, macsClientServer,
      macsServerClient, compressionClientServer, compressionServerClient, languagesClientServer, languagesServerClient;
  // Set when the sender's guessed key exchange packet follows at once, without waiting for the
  // other side's lists.
  bool firstKexFollows = false;
  uint32_t reserved = 0;
  Bytes Marshal() const;
  static base::Result<KexInitMsg> Parse(std::span<const uint8_t> p);
};

// SSH_MSG_KEX_ECDH_INIT and SSH_MSG_KEXDH_INIT: the client's ephemeral public value.
struct KexEcdhInitMsg {
  static constexpr uint8_t kType = kMsgKexEcdhInit;
  std::span<const uint8_t> clientPub;  // a string, or an mpint's magnitude for DH
  // Must agree with the flag given to KexEcdhReplyMsg::Parse, since both public values travel in
  // the same form.
  bool mpint = false;
  Bytes Marshal() const;
};

// hostKey is a blob of the kind PublicKey::Parse takes, and signature one for PublicKey::Verify.
// The spans borrow from the packet, so what must last, as in KexResult, has to be copied.
struct KexEcdhReplyMsg {
  static constexpr uint8_t kType = kMsgKexEcdhReply;
  std::span<const uint8_t> hostKey;
  std::span<const uint8_t> serverPub;
  std::span<const uint8_t> signature;
  static base::Result<KexEcdhReplyMsg> Parse(std::span<const uint8_t> p, bool mpint);
};

struct UserAuthRequestMsg {
  static constexpr uint8_t kType = kMsgUserAuthRequest;
  std::string_view user, service, method;
  std::string_view password;  // for "password" only
  Bytes Marshal() const;
};

// methods lists what may still be tried. With partialSuccess true the last method was accepted but
// more is required, so it is not a plain refusal.
struct UserAuthFailureMsg {
  static constexpr uint8_t kType = kMsgUserAuthFailure;
  std::vector<std::string> methods;
  bool partialSuccess = false;
  static base::Result<UserAuthFailureMsg> Parse(std::span<const uint8_t> p);
};

struct GlobalRequestMsg {
  static constexpr uint8_t kType = kMsgGlobalRequest;
  std::string_view type;
  bool wantReply = false;
  // The rest of the payload, whose layout depends on type; empty when nothing follows.
  std::span<const uint8_t> data;
  Bytes Marshal() const;
  static base::Result<GlobalRequestMsg> Parse(std::span<const uint8_t> p);
};

// It has no kType because ok selects between two types. The reply does not name its request, so
// replies are matched by order.
struct GlobalReplyMsg {  // REQUEST_SUCCESS or REQUEST_FAILURE
  bool ok = false;
  std::span<const uint8_t> data;
  Bytes Marshal() const;
  static base::Result<GlobalReplyMsg> Parse(std::span<const uint8_t> p);
};

struct ChannelOpenMsg {
  static constexpr uint8_t kType = kMsgChannelOpen;
  std::string_view type;
  // senderId is the opener's own number for the channel; the peer puts it in recipientId when
  // answering. window counts the bytes the peer may send before an adjustment.
  uint32_t senderId = 0, window = 0, maxPacket = 0;
  std::span<const uint8_t> extra;
  Bytes Marshal() const;
  static base::Result<ChannelOpenMsg> Parse(std::span<const uint8_t> p);
};

// recipientId repeats the id from the open request and senderId is the answering side's number, to
// be used as recipientId from then on.
struct ChannelOpenConfirmMsg {
  static constexpr uint8_t kType = kMsgChannelOpenConfirm;
  uint32_t recipientId = 0, senderId = 0, window = 0, maxPacket = 0;
  std::span<const uint8_t> extra;
  Bytes Marshal() const;
  static base::Result<ChannelOpenConfirmMsg> Parse(std::span<const uint8_t> p);
};

struct ChannelOpenFailureMsg {
  static constexpr uint8_t kType = kMsgChannelOpenFailure;
  // Kept as a plain number, since a peer may send a code outside RejectionReason.
  uint32_t recipientId = 0, reason = 0;
  std::string_view message, language;
  Bytes Marshal() const;
  static base::Result<ChannelOpenFailureMsg> Parse(std::span<const uint8_t> p);
};

struct WindowAdjustMsg {
  static constexpr uint8_t kType = kMsgChannelWindowAdjust;
  // bytes is an increment, not a new total: 100 left plus an adjustment of 50 allows 150.
  uint32_t recipientId = 0, bytes = 0;
  Bytes Marshal() const;
  static base::Result<WindowAdjustMsg> Parse(std::span<const uint8_t> p);
};

// CHANNEL_DATA and CHANNEL_EXTENDED_DATA (code set for the latter).
struct ChannelDataMsg {
  uint32_t recipientId = 0;
  bool extended = false;
  // Stays 0 for plain data, so test extended and not this.
  uint32_t code = 0;
  std::span<const uint8_t> data;
  static base::Result<ChannelDataMsg> Parse(std::span<const uint8_t> p);
};

// EOF, CLOSE, SUCCESS, FAILURE: a type and the recipient channel.
struct ChannelSimpleMsg {
  // Has no valid default: 0 is not one of these types, so set it before Marshal.
  uint8_t type = 0;
  uint32_t recipientId = 0;
  Bytes Marshal() const;
  static base::Result<ChannelSimpleMsg> Parse(std::span<const uint8_t> p);
};

struct ChannelRequestMsg {
  static constexpr uint8_t kType = kMsgChannelRequest;
  uint32_t recipientId = 0;
  std::string_view type;
  // When true the peer answers with a success or failure carrying only the channel, so replies on
  // a channel must be matched to requests in order.
  bool wantReply = false;
  std::span<const uint8_t> data;
  Bytes Marshal() const;
  static base::Result<ChannelRequestMsg> Parse(std::span<const uint8_t> p);
};

}  // namespace ssh
