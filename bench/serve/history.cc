// The memory of the preview server alone across builds that each change every output of a large
// site, with many pages open: what it keeps for pages whose event stream opens late, and what it
// sends to every open one. The server runs in this process on loopback; STREAMS event streams
// read everything they are sent, and each build is published once all have had the one before.
//
//   cmake --build build --target serve
//   g++ -O2 -std=c++20 -I. -o history bench/serve/history.cc build/serve/libserve.a
//       build/fopenmkdir/libfopenmkdir.a -pthread
//   ./history [BUILDS=300] [PAGES=20000] [STREAMS=200]
//
// Goal: resident memory after the last build within 8 MiB of the figure after build 20, and the
// history within site_server::HISTORY_BYTES, whatever BUILDS is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "serve/serve.h"

namespace {

double status_mib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024;
  return 0;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  return fd;
}

// The streams read in this process too, so they keep no more than the tail of what they read,
// where an event's start may be cut: their memory is not the server's.
struct stream {
  int fd = -1;
  std::string tail;
  std::uint64_t heard = 0;  // the last build an event named
};

// Reads from every stream until each has heard of build, or 60 s pass; false then.
bool wait_for(std::vector<stream>& streams, std::uint64_t build) {
  std::vector<char> buf(1 << 20);
  for (int rounds = 0; rounds < 60000; ++rounds) {
    std::vector<pollfd> fds;
    std::vector<stream*> behind;
    for (stream& s : streams) {
      if (s.heard >= build) continue;
      fds.push_back({s.fd, POLLIN, 0});
      behind.push_back(&s);
    }
    if (fds.empty()) return true;
    if (::poll(fds.data(), fds.size(), 1) < 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      stream& s = *behind[i];
      const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      static constexpr std::string_view START = "data: {\"build\":";
      std::string seen = s.tail + std::string(buf.data(), static_cast<std::size_t>(n));
      for (std::size_t at = seen.find(START); at != std::string::npos;
           at = seen.find(START, at + 1)) {
        const std::size_t digits = at + START.size();
        if (seen.find_first_not_of("0123456789", digits) == std::string::npos) break;
        s.heard = std::strtoull(seen.c_str() + digits, nullptr, 10);
      }
      s.tail = seen.substr(seen.size() > 40 ? seen.size() - 40 : 0);
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int builds = argc > 1 ? std::atoi(argv[1]) : 300;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int open_pages = argc > 3 ? std::atoi(argv[3]) : 200;

  pxd::serve::server_options o;
  o.root = ".";
  o.port = 0;
  pxd::serve::site_server server(o);
  std::string error;
  if (!server.bind(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  server.publish({});
  std::thread serving([&server] { server.run(); });

  // A run id the server does not know would make every stream reload at once; build 1 is the
  // one each page was "served" with, so the streams ask without a run and take that reload.
  std::vector<stream> streams(static_cast<std::size_t>(open_pages));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    streams[i].fd = connect_to(server.port());
    const std::string req = "GET /_pxd/events?run=none&build=1&page=page-" + std::to_string(i) +
                            ".html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(streams[i].fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return 1;
  }
  if (!wait_for(streams, 1)) return 1;
  std::printf("%d pages a build, %d open event streams; resident memory:\n", pages, open_pages);
  std::printf("  before the builds: %.1f MiB\n", status_mib("VmRSS"));

  double at_20 = 0;
  for (int b = 1; b <= builds; ++b) {
    pxd::serve::build_news news;
    news.changed.reserve(static_cast<std::size_t>(pages));
    for (int i = 0; i < pages; ++i)
      news.changed.push_back("blog/2026/page-" + std::to_string(i) + ".html");
    const std::uint64_t number = server.publish(std::move(news));
    if (!wait_for(streams, number)) {
      std::printf("  build %d: not every stream was told within 60 s\n", b);
      break;
    }
    const double rss = status_mib("VmRSS");
    if (b == 20) at_20 = rss;
    if (b % 20 == 0 || b == 1 || b == builds)
      std::printf("  after build %d: %.1f MiB (peak %.1f), history %.2f MiB\n", b, rss,
                  status_mib("VmHWM"), static_cast<double>(server.history_bytes()) / 1048576);
  }
  if (builds >= 20) {
    const double growth = status_mib("VmRSS") - at_20;
    std::printf("growth from build 20 to %d: %.1f MiB (goal: under 8): %s\n", builds, growth,
                growth < 8 ? "met" : "MISSED");
  }
  server.stop();
  serving.join();
  for (stream& s : streams) ::close(s.fd);
  return 0;
}
