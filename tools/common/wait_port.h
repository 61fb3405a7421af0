// Waiting until a loopback port accepts connections, for tests and tools that start a server in
// another process and must not talk to it before it listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace dramlet::testing {

// Whether 127.0.0.1:port accepts a TCP connection now (the connection is closed at once).
inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Waits until 127.0.0.1:port accepts, trying every 10 ms, for `limit` at most; gives up sooner
// when `gone` (if given) says the server will never listen (its process ended). Says whether
// the port accepts.
inline bool WaitUntilAccepting(int port, std::chrono::milliseconds limit,
                               const std::function<bool()>& gone = {}) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Accepts(port)) return true;
    if ((gone && gone()) || std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace dramlet::testing
