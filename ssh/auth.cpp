#include "ssh/auth.h"

// GCC 12 misreads the deallocation of coroutine frames (Asio's awaitable frames) and warns
// falsely here under some optimisation and sanitizer settings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "ssh/messages.h"

namespace ssh {

namespace asio = boost::asio;

namespace {

std::string Join(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace

asio::awaitable<base::Result<void>> Authenticate(HandshakeTransport& transport, const std::string& user,
                                                 const std::string& password) {
  transport.WritePacket(ServiceRequestMsg{"ssh-userauth"}.Marshal());
  auto read = [&transport]() -> asio::awaitable<base::Result<std::span<const uint8_t>>> {
    while (true) {
      auto m = co_await transport.ReadPacket();
      if (!m || (*m)[0] != kMsgUserAuthBanner) co_return m;
    }
  };
  auto m = co_await read();
  if (!m) co_return base::Fail(m.error());
  if ((*m)[0] != kMsgServiceAccept) co_return base::Fail(UnexpectedMessageError(kMsgServiceAccept, (*m)[0]));

  std::vector<std::string> tried;
  // Like Go's client: "none" first, which also tells the methods the server allows.
  for (std::string method : {"none", "password"}) {
    transport.WritePacket(UserAuthRequestMsg{user, "ssh-connection", method, password}.Marshal());
    tried.push_back(method);
    m = co_await read();
    if (!m) co_return base::Fail(m.error());
    if ((*m)[0] == kMsgUserAuthSuccess) co_return base::Result<void>{};
    if ((*m)[0] != kMsgUserAuthFailure) co_return base::Fail(UnexpectedMessageError(kMsgUserAuthFailure, (*m)[0]));
    auto failure = UserAuthFailureMsg::Parse(*m);
    if (!failure) co_return base::Fail(failure.error());
    if (method == "none" &&
        std::find(failure->methods.begin(), failure->methods.end(), "password") == failure->methods.end())
      break;
  }
  co_return base::Fail(base::Errorf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain",
                                    Join(tried, " ")));
}

}  // namespace ssh
