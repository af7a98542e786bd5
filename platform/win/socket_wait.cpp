// Windows only: the wait for a socket to be readable. An object of its own, so that only the
// modules that wait on a socket import ws2_32.
#include "platform/platform.h"

#include <winsock2.h>

namespace cf::platform {

SocketWait wait_readable(std::intptr_t socket, int milliseconds) noexcept
{
    WSAPOLLFD watched{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&watched, 1, milliseconds);
    if (ready == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? SocketWait::interrupted : SocketWait::failed;
    return ready > 0 ? SocketWait::readable : SocketWait::timed_out;
}

}  // namespace cf::platform
