#include "ssh/auth.h"

#include "ssh/messages.h"

namespace ssh {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> Authenticate(HandshakeTransport& transport, const std::string& user,
                                                 const std::string& password) {
  // Password is our one method, so it goes first, without a "none" probe for the server's
  // methods; and it follows the service request at once, without waiting for the acceptance
  // (a server that refuses the service disconnects, RFC 4253 section 10). Both are held back
  // until the first key exchange's NEWKEYS, which follows the host key's verification, and
  // leave with it in one write.
  transport.WritePacket(ServiceRequestMsg{"ssh-userauth"}.Marshal());
  transport.WriteSecretPacket(UserAuthRequestMsg{user, "ssh-connection", "password", password}.Marshal());
  auto read = [&transport]() -> asio::awaitable<base::Result<std::span<const uint8_t>>> {
    while (true) {
      auto m = co_await transport.ReadPacket();
      if (!m || (*m)[0] != kMsgUserAuthBanner) co_return m;
    }
  };
  auto m = co_await read();
  if (!m) co_return base::Fail(m.error());
  if ((*m)[0] != kMsgServiceAccept) co_return base::Fail(UnexpectedMessageError(kMsgServiceAccept, (*m)[0]));

  m = co_await read();
  if (!m) co_return base::Fail(m.error());
  if ((*m)[0] == kMsgUserAuthSuccess) co_return base::Result<void>{};
  if ((*m)[0] != kMsgUserAuthFailure) co_return base::Fail(UnexpectedMessageError(kMsgUserAuthFailure, (*m)[0]));
  auto failure = UserAuthFailureMsg::Parse(*m);
  if (!failure) co_return base::Fail(failure.error());
  co_return base::Fail(base::Error(
      ErrAuthFailed, "ssh: unable to authenticate, attempted methods [password], no supported methods remain"));
}

}  // namespace ssh
