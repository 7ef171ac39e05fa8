// User authentication (RFC 4252) over the handshake layer's packets: asks for the
// "ssh-userauth" service and sends the password with it. It knows nothing of keys; a key
// exchange meanwhile runs inside the handshake layer's reads.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "ssh/handshake.h"

namespace ssh {

// The service accepted none of the offered methods. The tunnels go on without a connection
// then; its text is Go's client's, which their log lines show.
inline constexpr base::ErrorKind ErrAuthFailed{"unable to authenticate"};

boost::asio::awaitable<base::Result<void>> Authenticate(HandshakeTransport& transport, const std::string& user,
                                                        const std::string& password);

}  // namespace ssh
