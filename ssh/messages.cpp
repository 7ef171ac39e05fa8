/*
 * Encodes and decodes SSH message payloads, from the type byte to the last field. A Marshal chains
 * its fields through a WireWriter in wire order. A Parse checks the type byte, reads the fields in
 * that same order through a WireReader, and leaves the check for short input to Done, which
 * returns either the message or a parse error. Wire order lives only in these bodies, so an
 * encoder and its decoder must change together. Parsed views and spans point into the packet,
 * which has to outlive them.
 */
#include "ssh/messages.h"

#include "base/format.h"

namespace ssh {

// The int conversion makes the type print as a number and not as a character.
base::Error ParseError(uint8_t type) { return base::Errorf("ssh: parse error in message type %d", int(type)); }

// The parameters run expected, then got, while the text names got first; swapped arguments would
// compile and mislead.
base::Error UnexpectedMessageError(uint8_t expected, uint8_t got) {
  return base::Errorf("ssh: unexpected message type %d (expected %d)", int(got), int(expected));
}

namespace {

// Checks the leading type byte and returns a reader positioned after it.
bool Start(WireReader& r, uint8_t type) { return r.Byte() == type && r.Ok(); }

// Field reads are not checked one by one: this single r.Ok() test covers them, so a Parse must end
// here before its fields are trusted. Bytes left after the last field are not an error.
template <class T>
base::Result<T> Done(const WireReader& r, T msg, uint8_t type) {
  if (!r.Ok()) return base::Fail(ParseError(type));
  return msg;
}

}  // namespace

Bytes DisconnectMsg::Marshal() const {
  return WireWriter(kType).Uint32(reason).String(message).String(language).Take();
}

base::Result<DisconnectMsg> DisconnectMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  DisconnectMsg m;
  // After a wrong type byte nothing more is read. The error carries the type this parser wanted,
  // not the one it found.
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.reason = r.Uint32();
  m.message = r.StringView();
  // Some servers omit the language tag.
  if (!r.Empty()) m.language = r.StringView();
  return Done(r, m, kType);
}

base::Result<UnimplementedMsg> UnimplementedMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  UnimplementedMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.seq = r.Uint32();
  return Done(r, m, kType);
}

Bytes ServiceRequestMsg::Marshal() const { return WireWriter(kType).String(service).Take(); }

base::Result<ServiceAcceptMsg> ServiceAcceptMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  ServiceAcceptMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.service = r.StringView();
  return Done(r, m, kType);
}

// The cookie goes out raw, without a length, since its 16 bytes are fixed by the protocol.
Bytes KexInitMsg::Marshal() const {
  WireWriter w(kType);
  w.Raw(cookie);
  // The lists carry no labels on the wire; position alone tells them apart. This order must match
  // the one in Parse, or client-to-server and server-to-client choices would change places.
  for (auto* l :
       {&kexAlgos, &hostKeyAlgos, &ciphersClientServer, &ciphersServerClient, &macsClientServer, &macsServerClient,
        &compressionClientServer, &compressionServerClient, &languagesClientServer, &languagesServerClient})
    w.NameList(*l);
  w.Bool(firstKexFollows).Uint32(reserved);
  return w.Take();
}

base::Result<KexInitMsg> KexInitMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  KexInitMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  auto c = r.Raw(16);
  // On a short packet c may hold fewer than 16 bytes, so the copy is skipped; Done reports the
  // failure.
  if (r.Ok()) std::copy(c.begin(), c.end(), m.cookie.begin());
  for (auto* l : {&m.kexAlgos, &m.hostKeyAlgos, &m.ciphersClientServer, &m.ciphersServerClient, &m.macsClientServer,
                  &m.macsServerClient, &m.compressionClientServer, &m.compressionServerClient, &m.languagesClientServer,
                  &m.languagesServerClient})
    *l = r.NameList();
  m.firstKexFollows = r.Bool();
  m.reserved = r.Uint32();
  // Moved because the message owns ten vectors of strings; the view-only messages are cheap to
  // copy.
  return Done(r, std::move(m), kType);
}

Bytes KexEcdhInitMsg::Marshal() const {
  WireWriter w(kType);
  // An mpint drops leading zeros and gains a zero byte when its top bit is set, while a string
  // keeps the bytes as they are. The wrong choice would alter an X25519 value such as one starting
  // with 0x80.
  if (mpint) {
    w.Mpint(clientPub);
  } else {
    w.String(clientPub);
  }
  return w.Take();
}

base::Result<KexEcdhReplyMsg> KexEcdhReplyMsg::Parse(std::span<const uint8_t> p, bool mpint) {
  WireReader r(p);
  KexEcdhReplyMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.hostKey = r.String();
  // The packet does not say which form it uses, so the caller passes the flag that fits the
  // method, as KexMethod::UsesMpint gives it.
  m.serverPub = mpint ? r.Mpint() : r.String();
  m.signature = r.String();
  return Done(r, m, kType);
}

Bytes UserAuthRequestMsg::Marshal() const {
  WireWriter w(kType);
  w.String(user).String(service).String(method);
  // The false says that this is not a password change. Other methods end after the method name, so
  // one that needs more fields needs its own branch.
  if (method == "password") w.Bool(false).String(password);
  return w.Take();
}

base::Result<UserAuthFailureMsg> UserAuthFailureMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  UserAuthFailureMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.methods = r.NameList();
  m.partialSuccess = r.Bool();
  return Done(r, std::move(m), kType);
}

Bytes GlobalRequestMsg::Marshal() const { return WireWriter(kType).String(type).Bool(wantReply).Raw(data).Take(); }

base::Result<GlobalRequestMsg> GlobalRequestMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  GlobalRequestMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.type = r.StringView();
  m.wantReply = r.Bool();
  // What follows depends on the request type, so it is handed on undecoded.
  m.data = r.Rest();
  return Done(r, m, kType);
}

Bytes GlobalReplyMsg::Marshal() const {
  WireWriter w(ok ? kMsgRequestSuccess : kMsgRequestFailure);
  // A failure reply is the type byte alone, even if data was set.
  if (ok) w.Raw(data);
  return w.Take();
}

base::Result<GlobalReplyMsg> GlobalReplyMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  GlobalReplyMsg m;
  uint8_t t = r.Byte();
  // Two types are valid here, so Start does not fit, and the error names the byte received.
  if (t != kMsgRequestSuccess && t != kMsgRequestFailure) return base::Fail(ParseError(t));
  m.ok = t == kMsgRequestSuccess;
  m.data = r.Rest();
  return Done(r, m, t);
}

// extra goes out without a length of its own; it must already be encoded as the channel type
// demands.
Bytes ChannelOpenMsg::Marshal() const {
  return WireWriter(kType).String(type).Uint32(senderId).Uint32(window).Uint32(maxPacket).Raw(extra).Take();
}

base::Result<ChannelOpenMsg> ChannelOpenMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  ChannelOpenMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.type = r.StringView();
  m.senderId = r.Uint32();
  m.window = r.Uint32();
  m.maxPacket = r.Uint32();
  m.extra = r.Rest();
  return Done(r, m, kType);
}

Bytes ChannelOpenConfirmMsg::Marshal() const {
  // The two ids are adjacent and of one type, so a swap would go unnoticed here and address the
  // wrong channel.
  return WireWriter(kType).Uint32(recipientId).Uint32(senderId).Uint32(window).Uint32(maxPacket).Raw(extra).Take();
}

base::Result<ChannelOpenConfirmMsg> ChannelOpenConfirmMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  ChannelOpenConfirmMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.recipientId = r.Uint32();
  m.senderId = r.Uint32();
  m.window = r.Uint32();
  m.maxPacket = r.Uint32();
  m.extra = r.Rest();
  return Done(r, m, kType);
}

Bytes ChannelOpenFailureMsg::Marshal() const {
  return WireWriter(kType).Uint32(recipientId).Uint32(reason).String(message).String(language).Take();
}

base::Result<ChannelOpenFailureMsg> ChannelOpenFailureMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  ChannelOpenFailureMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.recipientId = r.Uint32();
  m.reason = r.Uint32();
  m.message = r.StringView();
  // An absent language is accepted and stays empty; one that is present but cut short still fails
  // in Done.
  if (!r.Empty()) m.language = r.StringView();
  return Done(r, m, kType);
}

Bytes WindowAdjustMsg::Marshal() const { return WireWriter(kType).Uint32(recipientId).Uint32(bytes).Take(); }

base::Result<WindowAdjustMsg> WindowAdjustMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  WindowAdjustMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.recipientId = r.Uint32();
  m.bytes = r.Uint32();
  return Done(r, m, kType);
}

base::Result<ChannelDataMsg> ChannelDataMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  ChannelDataMsg m;
  uint8_t t = r.Byte();
  if (t != kMsgChannelData && t != kMsgChannelExtendedData) return base::Fail(ParseError(t));
  m.extended = t == kMsgChannelExtendedData;
  m.recipientId = r.Uint32();
  // Extended data has the code between the channel and the data, plain data does not. Reading it
  // for type 94 would take the data's length as the code.
  if (m.extended) m.code = r.Uint32();
  m.data = r.String();
  return Done(r, m, t);
}

// The type comes from the field, so it must be set first. Closing channel 2 gives the five bytes
// 97, 0, 0, 0, 2.
Bytes ChannelSimpleMsg::Marshal() const { return WireWriter(type).Uint32(recipientId).Take(); }

base::Result<ChannelSimpleMsg> ChannelSimpleMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  ChannelSimpleMsg m;
  // Any type byte is accepted, so the caller must have dispatched on it before.
  m.type = r.Byte();
  m.recipientId = r.Uint32();
  return Done(r, m, m.type);
}

Bytes ChannelRequestMsg::Marshal() const {
  return WireWriter(kType).Uint32(recipientId).String(type).Bool(wantReply).Raw(data).Take();
}

base::Result<ChannelRequestMsg> ChannelRequestMsg::Parse(std::span<const uint8_t> p) {
  WireReader r(p);
  ChannelRequestMsg m;
  if (!Start(r, kType)) return base::Fail(ParseError(kType));
  m.recipientId = r.Uint32();
  m.type = r.StringView();
  m.wantReply = r.Bool();
  // Arguments specific to the request, such as an exit status, stay encoded for the caller to
  // read.
  m.data = r.Rest();
  return Done(r, m, kType);
}

}  // namespace ssh
