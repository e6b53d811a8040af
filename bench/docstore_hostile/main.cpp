// docstore before login: N clients connect without logging in, each sends a message header
// declaring a large message (48,000,000 bytes by default) and, in a second round, one that
// declares a small message and sends only part of it. Prints the server's resident memory
// (VmRSS, and its peak VmHWM) idle and with the clients connected, and how many connections the
// server closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/testing.h"

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string header(uint32_t length) {
  std::string h;
  put32(h, length);
  put32(h, 1);
  put32(h, 0);
  put32(h, 2013);
  return h;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections the server has closed (readable with nothing to read).
int closed_count(const std::vector<int>& fds) {
  int n = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char b;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
  }
  return n;
}

double mib(int pid, const char* key) { return testing_support::process_status_kib(pid, key) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"docstore memory with clients that never log in"};
  int clients = 500;
  uint32_t declared = 48'000'000;
  int settle_ms = 2000;
  app.add_option("--clients", clients, "connections per round");
  app.add_option("--declared", declared, "message length each header of the first round declares");
  app.add_option("--settle-ms", settle_ms, "wait before reading the server's memory");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer server(testing_support::DocstoreServer::Options{{{"u", "p"}}, {"--sync=never"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  const double idle = mib(server.pid(), "VmRSS");
  std::printf("docstore idle: VmRSS %.1f MiB\n", idle);

  struct Round {
    const char* what;
    std::string bytes;
  };
  const std::vector<Round> rounds = {
      {"header declaring a large message", header(declared)},
      {"header declaring 4,000 bytes, 100 of them sent", header(4000) + std::string(100, 'x')},
  };
  for (const auto& r : rounds) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      int fd = connect_to(server.port());
      if (fd < 0) continue;
      ::send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    const double rss = mib(server.pid(), "VmRSS"), hwm = mib(server.pid(), "VmHWM");
    std::printf(
        "%d clients, %s: VmRSS %.1f MiB (%+.1f over idle), peak VmHWM %.1f MiB (%+.1f); %d of %zu closed by the "
        "server\n",
        clients, r.what, rss, rss - idle, hwm, hwm - idle, closed_count(fds), fds.size());
    for (int fd : fds) ::close(fd);
  }
  return 0;
}
