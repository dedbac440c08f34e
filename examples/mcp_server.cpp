// A small MCP server program on the SDK adapter, for the demonstration (not installed): a host
// supplies the real one. It uses the installed headers alone, so it builds against an installed
// library as well as in this tree.
//
//   velmor_example_mcp_server [--port PORT] [--host HOST]    (defaults: 8100, 127.0.0.1)
//   velmor_example_mcp_server --help | -h | --version         (prints, exits 0)
//
// An option it does not know, one without its value, a bad port or a host that is empty, is not
// UTF-8 or holds a character that does not show as itself (a blank, a control or an invisible
// format character in any encoding: U+00A0, U+0085, U+2028, U+200B; no address has one) is an
// error: the usage on standard error and exit status 2, before anything is served, the value
// shown with each such character escaped ("\xa0"). A repeated option takes its last value. It
// serves with the Host allowlist of the environment as it stands (VELMOR_MCP_ALLOWED_HOSTS;
// each entry taken as written, so "*" is a name, not a pattern; its /health answers the
// loopback names beside it). Its standard output is its log (the library's start appends it to
// the server's log file): a line when it listens (address and Hosts allowed quoted, each entry
// that admits less than it may seem with what it admits, port, pid) and one when it stopped.
// Every host in every message is quoted, each character of it that is not printable escaped
// (text::terminal_safe_name).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "velmor/core/host_preflight.hpp"
#include "velmor/core/server_process/health.hpp"
#include "velmor/mcp/sdk.hpp"
#include "velmor/platform/paths.hpp"
#include "velmor/support/loopback.hpp"
#include "velmor/support/pyjson.hpp"
#include "velmor/support/text.hpp"

namespace sdk = velmor::mcp::sdk;
using velmor::Mapping;
using velmor::Value;

namespace {

constexpr const char* kUsage =
    "usage: velmor_example_mcp_server [--port PORT] [--host HOST]\n"
    "  --port PORT    the port to listen on, 0 to 65535 (0: any free one); default 8100\n"
    "  --host HOST    the address to listen on, without blanks or controls; default 127.0.0.1\n"
    "  -h, --help     this text\n"
    "  --version      the library's version\n";

struct Options {
  std::string host = "127.0.0.1";
  int64_t port = 8100;
};

// `text` in single quotes, each character in it that is not printable (a control, a blank but
// the space, an invisible one) shown as an escape. Built by appending: GCC 12 at -O3 takes a
// literal + a temporary string for overlapping copies (-Wrestrict).
std::string in_quotes(std::string_view text) {
  std::string out = "'";
  out.append(velmor::text::terminal_safe_name(text)).append("'");
  return out;
}

// What the MCP endpoint answers, as the library decides it (sdk.hpp) for `host` and `allowed`.
std::string hosts_answered(const std::string& host, const std::vector<std::string>& allowed) {
  if (allowed.empty())
    return velmor::loopback::is_loopback(host) ? "no Host allowlist: /mcp answers the loopback names and the address"
                                               : "no Host allowlist: /mcp answers any Host";
  std::string list;
  for (const std::string& entry : allowed) {
    list += (list.empty() ? "" : ", ") + in_quotes(entry);
    if (const std::optional<std::string> caveat = sdk::allowlist_caveat(entry)) list += " (" + *caveat + ")";
  }
  return "Hosts allowed on /mcp, as written: " + list;
}

// The options of the command line; else the status to exit with, once the help, the version or
// an error with the usage is printed.
std::variant<Options, int> read_options(int argc, char** argv) {
  const auto refuse = [](const std::string& why) {
    std::cerr << "velmor_example_mcp_server: " << why << "\n" << kUsage;
    return 2;
  };
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--version") {
      std::cout << "velmor_example_mcp_server " << velmor::platform::installed_version() << "\n";
      return 0;
    }
    if (flag != "--port" && flag != "--host") return refuse("unknown option " + in_quotes(flag));
    if (i + 1 == argc) return refuse(flag + " wants a value");
    const std::string_view given = argv[++i];
    if (flag == "--host") {
      // Empty would be every interface, under a blank name in the log and in the warning; a
      // blank would fail to bind under a name that looks right.
      const bool shows = velmor::text::decode_utf8(given) == given &&
                         std::ranges::all_of(velmor::text::to_utf32(given), velmor::text::is_printable);
      if (given.empty() || !shows) return refuse("--host wants an address, got " + in_quotes(given));
      options.host = given;
      continue;
    }
    const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), options.port);
    if (error != std::errc() || end != given.data() + given.size() || options.port < 0 || options.port > 65535)
      return refuse("--port wants a whole number from 0 to 65535, got " + in_quotes(given));
  }
  return options;
}

// One line of the log, stamped with the UTC time and flushed at once: a server killed later
// still leaves it.
void log_line(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::cout << stamp << " velmor_example_mcp_server: " << text << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::variant<Options, int> read = read_options(argc, argv);
  if (const int* status = std::get_if<int>(&read)) return *status;
  const Options options = std::get<Options>(read);
  // SIGTERM and SIGINT are taken by a waiting thread, never by a handler: it stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string reply = velmor::server_process::HealthResponse::of_this_process().to_json();
  sdk::MCPServer server("velmor-example", velmor::platform::installed_version(), "Host snapshot for the demonstration.");
  server.add_route("GET", "/health", [reply](const velmor::mcp::HttpRequest&) {
    return velmor::mcp::HttpResponse{.body = reply};
  });
  server.add_tool("host_snapshot", "The host's RAM, GPU memory, cores, architecture and free disk",
                  Mapping{{"type", "object"}, {"properties", Mapping{}}}, [](const Value&, const sdk::Context&) {
                    const Value snapshot = velmor::host_preflight::HardwareProbe::probe().to_value();
                    return velmor::mcp::ToolResult{.text = velmor::pyjson::dumps(snapshot),
                                                   .structured_content = snapshot};
                  });
  const std::string pid = std::to_string(::getpid());
  // Set once serve_http returned or failed. It may fail before the server runs (an address it
  // cannot bind), which no wait for the server sees: the wait is taken in short turns.
  std::atomic<bool> served{false};
  const std::vector<std::string> allowed = sdk::allowed_hosts_from_env();
  std::thread waiter([&] {
    std::optional<int> bound;
    while (!bound && !served) bound = server.wait_until_listening(std::chrono::milliseconds(100));
    if (bound)
      log_line("listening on " + in_quotes(options.host) + " port " + std::to_string(*bound) + " (pid " + pid + "); " +
               hosts_answered(options.host, allowed));
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
  });
  try {
    sdk::serve_http(server, options.host, options.port, "streamable-http", allowed);
  } catch (const std::exception& e) {
    served = true;
    std::cerr << "velmor_example_mcp_server: " << e.what() << "\n";
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 1;
  }
  served = true;
  pthread_kill(waiter.native_handle(), SIGTERM);  // ends the wait when the server stopped first
  waiter.join();
  log_line("stopped (pid " + pid + ")");
  return 0;
}
