// A stand-in for the MCP server program, started exactly as the real one
// (fake_mcp_server --port P --host H), that plays the scenario in $VELMOR_FAKE_MCP (JSON):
//
//   record         a file to append one JSON line to at start: pid, argv, VELMOR_ROOT (null when
//                  unset), whether standard input is /dev/null, its descriptors above 2
//   lines          print "line 1" ... "line N" to standard output first
//   exit           exit with this status right after that, never listening
//   uid            drop to this uid (and its gid) before listening, when running as root
//   listen         false: never listen, just run
//   listen_after   seconds to wait before listening
//   bind           the address to listen on instead of --host's
//   silent         accept connections and never answer
//   health_status  status of GET /health (200)
//   health_body    a literal /health body; by default this process's HealthResponse, whose
//                  version is `version` (default: the installed version)
//   mcp_status     status of GET /mcp/ (200)
//   ignore_sigterm SIGTERM is ignored
//
// Every other path answers 404. One connection at a time, each closed after its answer. It
// listens where the real server does, on the first address the resolver gives for the host
// (passive); an IPv6 socket is v6-only, as "::" is on a system that sets bindv6only.
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "velmor/core/server_process/health.hpp"

using nlohmann::json;

namespace {

bool stdin_is_dev_null() {
  struct stat in {}, null {};
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

std::vector<int> descriptors_above_2() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

void record(const json& scenario, int argc, char** argv) {
  if (!scenario.contains("record")) return;
  const char* root = std::getenv("VELMOR_ROOT");
  json line = {{"pid", ::getpid()},
               {"argv", std::vector<std::string>(argv, argv + argc)},
               {"velmor_root", root ? json(root) : json(nullptr)},
               {"stdin_null", stdin_is_dev_null()},
               {"fds", descriptors_above_2()}};
  std::ofstream(scenario["record"].get<std::string>(), std::ios::app) << line.dump() << "\n";
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void answer(int client, const json& scenario) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  const size_t path_start = request.find(' ') + 1;
  const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
  int status = 404;
  std::string body = "{}";
  if (path == "/health") {
    status = scenario.value("health_status", 200);
    body = scenario.contains("health_body")
               ? scenario["health_body"].get<std::string>()
               : (scenario.contains("version")
                      ? velmor::server_process::HealthResponse::of_this_process(scenario["version"].get<std::string>())
                      : velmor::server_process::HealthResponse::of_this_process())
                     .to_json();
  } else if (path == "/mcp/" || path == "/mcp") {
    status = scenario.value("mcp_status", 200);
  }
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < response.size();) {
    ssize_t n = ::write(client, response.data() + sent, response.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

[[noreturn]] void run_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* text = std::getenv("VELMOR_FAKE_MCP");
  const json scenario = json::parse(text ? text : "{}");
  record(scenario, argc, argv);
  ::signal(SIGPIPE, SIG_IGN);  // a prober that hung up must not end the server
  if (scenario.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  for (int i = 1; i <= scenario.value("lines", 0); ++i) std::cout << "line " << i << "\n";
  std::cout.flush();
  if (scenario.contains("exit")) return scenario["exit"].get<int>();
  if (scenario.contains("uid") && ::getuid() == 0) {
    const auto uid = scenario["uid"].get<uid_t>();
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  }
  if (!scenario.value("listen", true)) run_forever();
  std::this_thread::sleep_for(std::chrono::duration<double>(scenario.value("listen_after", 0.0)));

  // The address as the real server takes it: the first the resolver gives for --host (passive),
  // or `bind`, as a name resolved elsewhere would give it.
  const std::string host = scenario.value("bind", option(argc, argv, "--host", "127.0.0.1"));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), option(argc, argv, "--port", "8100").c_str(), &hints,
                    &found) != 0) {
    std::cerr << "fake_mcp_server: cannot resolve " << host << "\n";
    return 2;
  }
  const bool ipv6 = found->ai_family == AF_INET6;
  const int server = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) ::setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(server, found->ai_addr, found->ai_addrlen) != 0 || ::listen(server, 16) != 0) {
    std::cerr << "fake_mcp_server: cannot listen\n";
    return 2;
  }
  ::freeaddrinfo(found);
  std::vector<int> held;  // connections a silent server keeps open
  for (;;) {
    const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (scenario.value("silent", false)) {
      held.push_back(client);
      continue;
    }
    answer(client, scenario);
    ::close(client);
  }
}
