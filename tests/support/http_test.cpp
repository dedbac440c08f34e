#include "velmor/support/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/inheriting_child.hpp"
#include "support/temp_home.hpp"
#include "support/testkit.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/process.hpp"

namespace velmor::http {
void PrintTo(Outcome o, std::ostream* os) {
  static constexpr const char* names[] = {"response", "timeout", "transport_error", "invalid_request", "body_too_large"};
  *os << names[static_cast<int>(o)];
}
}  // namespace velmor::http

using namespace velmor;
using namespace std::chrono_literals;
using testkit::HttpServer;
using ::testing::HasSubstr;

namespace {

void reply(HttpServer& server, const std::string& path, int status, const std::string& body) {
  server.on("GET", path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
}

TEST(Http, EveryStatusIsAnAnswerAndRedirectsAreFollowedOnlyWhenAsked) {
  HttpServer server;
  reply(server, "/ok", 200, "body {with} %s");
  reply(server, "/missing", 404, "no such thing");
  reply(server, "/broken", 500, "oops");
  reply(server, "/landing", 200, "landed");
  server.on("GET", "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing"); });

  struct Case {
    std::string path;
    bool follow;
    int status;
    bool succeeded;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/ok", false, 200, true, "body {with} %s"},
           {"/missing", false, 404, false, "no such thing"},
           {"/broken", false, 500, false, "oops"},
           {"/nowhere", false, 404, false, ""},
           {"/moved", false, 302, false, ""},
           {"/moved", true, 200, true, "landed"},
       }) {
    SCOPED_TRACE(c.path + (c.follow ? " following redirects" : ""));
    http::Result r = http::get(server.url(c.path), {.follow_redirects = c.follow});
    EXPECT_EQ(r.outcome, http::Outcome::response) << r.error;
    EXPECT_TRUE(r.answered());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.succeeded(), c.succeeded);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.error, "");
  }
}

TEST(Http, EveryRedirectIsPutToTheRuleBeforeItIsFollowed) {
  HttpServer server;
  reply(server, "/landing", 200, "landed");
  for (const char* hop : {"/a", "/b"})
    server.on("GET", hop, [hop](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(std::string(hop) == "/a" ? "/b" : "/landing");
    });
  server.on("GET", "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  server.on("POST", "/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 303); });

  std::vector<std::pair<std::string, std::string>> asked;
  auto refuse_landing = [&](const std::string& from, const std::string& to) -> std::optional<std::string> {
    asked.emplace_back(from, to);
    if (to.ends_with("/landing")) return "not there";
    return std::nullopt;
  };
  http::Result r = http::get(server.url("/a"), {.follow_redirects = true, .redirect_rule = refuse_landing});
  EXPECT_EQ(r.outcome, http::Outcome::invalid_request);
  EXPECT_EQ(r.error, "redirect from " + server.url("/b") + " to " + server.url("/landing") + " refused: not there");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{server.url("/a"), server.url("/b")},
                                                                      {server.url("/b"), server.url("/landing")}}));
  EXPECT_EQ(server.requests().size(), 2u);

  r = http::get(server.url("/loop"), {.follow_redirects = true});
  EXPECT_EQ(r.outcome, http::Outcome::transport_error);
  EXPECT_EQ(r.error, "more than 10 redirects");
  r = http::post(server.url("/see-other"), "x", {.follow_redirects = true});
  EXPECT_EQ(r.body, "landed");
  EXPECT_EQ(server.requests().back().method, "GET");
}

// The headers a server received in its last request under these names (absent ones left out).
std::vector<std::string> headers_named(const HttpServer& server, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  const httplib::Headers received = server.requests().back().headers;
  for (const std::string& name : names)
    if (auto h = received.find(name); h != received.end()) found.push_back(name + ": " + h->second);
  return found;
}

// Another origin is another scheme, host or port: here another port, then the same server by
// another name. Within the origin the credentials go along.
TEST(Http, AHopToAnotherOriginGoesWithoutTheCallersCredentials) {
  HttpServer first;
  HttpServer other;
  for (HttpServer* s : {&first, &other}) {
    reply(*s, "/landing", 200, "landed");
    s->on("POST", "/landing", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  }
  const std::string by_name = "http://localhost:" + std::to_string(first.port()) + "/landing";
  first.on("GET", "/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing"); });
  first.on("GET", "/port", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/landing")); });
  first.on("GET", "/host", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(by_name); });
  first.on("POST", "/post", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/landing"), 307); });

  const std::vector<std::string> names = {"Authorization", "Cookie", "X-Api-Key", "X-Trace"};
  const http::Options options{.headers = {{"authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-API-KEY", "k"}, {"X-Trace", "7"}},
                              .follow_redirects = true,
                              .credential_headers = {"x-api-key"}};
  const std::vector<std::string> all = {"Authorization: Bearer t", "Cookie: c=1", "X-Api-Key: k", "X-Trace: 7"};
  const std::vector<std::string> safe = {"X-Trace: 7"};
  struct Case {
    std::string path;
    const HttpServer& landing;
    std::vector<std::string> headers;
  };
  for (const Case& c : std::vector<Case>{{"/same", first, all}, {"/port", other, safe}, {"/host", first, safe}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(http::get(first.url(c.path), options).body, "landed");
    EXPECT_EQ(headers_named(c.landing, names), c.headers);
  }
  EXPECT_EQ(http::post(first.url("/post"), "data", options).body, "data");
  EXPECT_EQ(headers_named(other, names), safe);
  EXPECT_EQ(headers_named(first, names), all) << "the first address gets every header";
}

// libcurl hands on a Location it cannot parse as it came; a message shows it on one safe line,
// and an address's password never.
TEST(Http, AnAddressInAMessageIsOneSafeLineWithoutItsPassword) {
  HttpServer server;
  const std::string bad = "http://me:secret@a\x1b[31mb\x07/x";
  server.on("GET", "/bad", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", bad);
  });
  http::Result r = http::get(server.url("/bad"), {.follow_redirects = true});
  EXPECT_EQ(r.outcome, http::Outcome::invalid_request);
  EXPECT_THAT(r.error, ::testing::StartsWith("invalid address 'http://me@a\\x1b[31mb\\x07/x': "));
  r = http::get(server.url("/bad"), {.follow_redirects = true, .redirect_rule = [](const std::string&, const std::string&) {
                                       return std::optional<std::string>("no");
                                     }});
  EXPECT_EQ(r.error, "redirect from " + server.url("/bad") + " to http://me@a\\x1b[31mb\\x07/x refused: no");
  r = http::get("http://me:secret@[::1/x");
  EXPECT_THAT(r.error, ::testing::StartsWith("invalid address 'http://me@[::1/x': "));
  EXPECT_EQ(http::shown_address("https://me:secret@host:1/p?q=a@b"), "https://me@host:1/p?q=a@b");
  EXPECT_EQ(http::shown_address("https://me@host/"), "https://me@host/");
  EXPECT_EQ(http::shown_address("host/\n@x"), "host/\\n@x");
}

// The whole chain's time, not the last request's share of it.
TEST(Http, AChainOfRedirectsThatRunsOutOfTimeTellsTheWholeTime) {
  HttpServer server;
  server.on("GET", "/slow-hop", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(200ms);  // spends a part of the time-out before the next hop
    res.set_redirect("/stall");
  });
  server.on("GET", "/stall", [&](const httplib::Request&, httplib::Response&) { server.stall(); });
  // Long enough for the first hop's answer on a loaded machine.
  const http::Result r = http::get(server.url("/slow-hop"), {.timeout = 5s, .follow_redirects = true});
  EXPECT_EQ(r.outcome, http::Outcome::timeout);
  const std::string head = "Operation timed out after ", tail = " milliseconds, following 1 redirect";
  ASSERT_TRUE(r.error.starts_with(head) && r.error.ends_with(tail) && r.error.size() > head.size() + tail.size())
      << r.error;
  const std::string ms = r.error.substr(head.size(), r.error.size() - head.size() - tail.size());
  ASSERT_TRUE(std::ranges::all_of(ms, [](char c) { return c >= '0' && c <= '9'; })) << r.error;
  EXPECT_GE(std::stol(ms), 5000) << r.error;
}

TEST(Http, FailuresAreToldApartAndNeverRaise) {
  HttpServer server;
  HttpServer tls_server(HttpServer::Tls::self_signed);
  tls_server.on("GET", "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response&) { server.stall(); });
  reply(server, "/big", 200, std::string(1000, 'x'));
  server.on("GET", "/big-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 20; ++i) sink.write(std::string(100, 'y').data(), 100);
      sink.done();
      return true;
    });
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(testkit::unused_loopback_port()) + "/";

  struct Case {
    std::string name;
    std::string url;
    http::Options options;
    http::Outcome outcome;
    std::string error_part;
  };
  for (const Case& c : std::vector<Case>{
           {"no answer in time", server.url("/slow"), {.timeout = 300ms}, http::Outcome::timeout, "timed out"},
           {"refused connection", refused, {}, http::Outcome::transport_error, "onnect"},
           {"untrusted certificate", tls_server.url("/"), {}, http::Outcome::transport_error, "certificate"},
           {"body over the cap", server.url("/big"), {.max_body_bytes = 999}, http::Outcome::body_too_large, "999"},
           {"chunked body over the cap", server.url("/big-chunked"), {.max_body_bytes = 1500},
            http::Outcome::body_too_large, "1500"},
           {"ftp", "ftp://127.0.0.1/x", {}, http::Outcome::invalid_request, "ftp"},
           {"file", "file:///etc/passwd", {}, http::Outcome::invalid_request, "file"},
           {"no scheme", "127.0.0.1:8100/health", {}, http::Outcome::invalid_request, ""},
           {"empty address", "", {}, http::Outcome::invalid_request, ""},
           {"header injection", server.url("/big"), {.headers = {{"X-A", "1\r\nX-B: 2"}}},
            http::Outcome::invalid_request, "X-A"},
       }) {
    SCOPED_TRACE(c.name);
    http::Result r = http::get(c.url, c.options);
    EXPECT_EQ(r.outcome, c.outcome) << r.error;
    EXPECT_FALSE(r.answered());
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(r.error, HasSubstr(c.error_part));
    EXPECT_NE(r.error, "");
  }
  // Only the requests that were allowed to go out reached the server.
  std::vector<std::string> paths;
  for (const auto& q : server.requests()) paths.push_back(q.path);
  EXPECT_THAT(paths, ::testing::ElementsAre("/slow", "/big", "/big-chunked"));
}

TEST(Http, PostSendsTheBodyAndHeadersAsGiven) {
  HttpServer server;
  server.on("POST", "/api/chat", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("echo:" + req.body, "application/json");
  });
  const std::string body = R"({"model": "m", "text": ")" + std::string(5000, 'z') + "\"}";
  http::Result r = http::post(server.url("/api/chat"), body,
                              {.headers = {{"Content-Type", "application/json"}, {"X-Velmor", "yes"}}});
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.body, "echo:" + body);
  auto received = server.requests().at(0);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.body, body);
  EXPECT_EQ(received.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(received.headers.find("X-Velmor")->second, "yes");

  EXPECT_TRUE(http::post(server.url("/api/chat"), "").succeeded()) << "an empty body is a body";
  EXPECT_EQ(server.requests().at(1).body, "");
}

TEST(Http, LoopbackAddressesNeverGoThroughAProxy) {
  HttpServer server;
  HttpServer proxy;
  reply(server, "/health", 200, "direct");
  testkit::EnvGuard env;
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY"})
    env.unset(name);
  env.set("http_proxy", proxy.url());

  const std::string port = std::to_string(server.port());
  // Any spelling of a loopback address, and a redirect to one.
  const std::string mapped = "http://[::ffff:127.0.0.1]:" + port + "/health";
  server.on("GET", "/hop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(mapped); });
  for (const std::string& url : {"http://127.0.0.1:" + port + "/health", "http://localhost:" + port + "/health", mapped,
                                 "http://[0:0:0:0:0:ffff:7f00:1]:" + port + "/health", server.url("/hop")}) {
    SCOPED_TRACE(url);
    http::Result r = http::get(url, {.follow_redirects = true});
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(r.body, "direct");
  }
  EXPECT_TRUE(proxy.requests().empty());

  // Other hosts still use the configured proxy (which answers 404 here).
  http::Result r = http::get("http://solvers.velmor-test.invalid/solver.yaml");
  EXPECT_EQ(r.status, 404) << r.error;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].headers.find("Host")->second, "solvers.velmor-test.invalid");
}

TEST(Http, LoopbackOnlyConnectsToLoopbackAddressesWithoutAnyProxy) {
  HttpServer server;
  HttpServer proxy;
  reply(server, "/x", 200, "direct");
  testkit::EnvGuard env;
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
  env.set("http_proxy", proxy.url());

  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/x", "http://[::ffff:127.0.0.1]:" + port + "/x"}) {
    http::Result r = http::get(url, {.loopback_only = true});
    EXPECT_EQ(r.body, "direct") << url << ": " << r.error;
  }
  http::Result refused = http::get("http://0.0.0.0:" + port + "/x", {.loopback_only = true});
  EXPECT_EQ(refused.outcome, http::Outcome::transport_error);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
  env.unset("http_proxy");
  EXPECT_TRUE(http::get("http://0.0.0.0:" + port + "/x").succeeded());  // reachable without the option
}

// libcurl refuses a text option longer than it takes (8,000,000 bytes): here the list of hosts
// that go without a proxy, which carries the user's no_proxy. Without it, a loopback address
// would go through the proxy.
TEST(Http, AnOptionTheClientRefusesFailsTheRequestBeforeAnythingIsSent) {
  HttpServer server;
  HttpServer proxy;
  reply(server, "/x", 200, "direct");
  testkit::EnvGuard env;
  for (const char* name : {"NO_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
  env.set("http_proxy", proxy.url());
  env.set("no_proxy", std::string(8'000'000, 'x'));
  const http::Result r = http::get(server.url("/x"));
  EXPECT_EQ(r.outcome, http::Outcome::transport_error);
  EXPECT_EQ(r.error, "the HTTP client refused the option NOPROXY: A libcurl function was given a bad argument");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(Http, RequestsFromManyThreadsAtOnce) {
  HttpServer server;
  reply(server, "/n", 200, "n");
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) succeeded += http::get(server.url("/n")).succeeded();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 40);
}

}  // namespace

namespace {

// This process's descriptor connected to `port` on loopback, once there is one (-1 after 10 s).
int connection_to(int port) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
          ntohs(peer.sin_port) == port)
        return fd;
    }
  }
  return -1;
}

// A child that the host starts while a request waits for its answer does not get the connection.
TEST(HttpThread, AChildStartedDuringARequestHoldsNoDescriptorOfItsConnection) {
  HttpServer server;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  server.on("GET", "/slow", [answered](const httplib::Request&, httplib::Response& res) {
    answered.wait();
    res.set_content("late", "text/plain");
  });
  testkit::InheritingChild child;
  std::thread request([&] { EXPECT_EQ(http::get(server.url("/slow")).body, "late"); });
  const int connection = connection_to(server.port());
  std::vector<int> held;
  if (connection >= 0) {
    child.start();
    held = child.descriptors_of(connection);
  }
  answer.set_value();
  request.join();
  ASSERT_GE(connection, 0) << "the request never connected";
  EXPECT_EQ(held, std::vector<int>{});
}

// What a host process that makes one hash and one request printed (see tests/tools/lazy_libraries).
std::string run_host(const std::string& url, const std::string& library_path = "") {
  process::Environment env = process::current_environment();
  if (!library_path.empty()) env["LD_LIBRARY_PATH"] = library_path;
  const process::Result r = process::run({testkit::tool_path("lazy_libraries"), url}, {.timeout = 60s, .env = env});
  EXPECT_TRUE(r.outcome == process::Outcome::completed && r.returncode == 0) << r.err;
  return r.out;
}

// The body grows inside curl's callback, called from C code that no exception may cross.
TEST(HttpHost, ABodyTheHeapCannotHoldEndsTheRequestWithAnError) {
  HttpServer server;
  reply(server, "/big", 200, std::string(std::size_t{4} << 20, 'x'));
  const process::Result r =
      process::run({testkit::tool_path("request_short_of_memory"), server.url("/big")}, {.timeout = 60s});
  ASSERT_TRUE(r.outcome == process::Outcome::completed && r.returncode == 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("answered=0 error=no memory to keep the response body past "));
}

TEST(LibrariesLoadedOnFirstUse, AProcessLoadsTheHttpClientAndCryptographyOnlyWhenItUsesThem) {
  HttpServer server;
  reply(server, "/ok", 200, "fine");
  EXPECT_EQ(run_host(server.url("/ok")),
            "start: curl=0 crypto=0 \n"
            "hash: curl=0 crypto=1 sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "request: curl=1 crypto=1 answered=1 status=200 error=\n");
}

TEST(LibrariesLoadedOnFirstUse, ALibraryThatCannotBeLoadedIsAnErrorSayingSo) {
  HttpServer server;
  reply(server, "/ok", 200, "fine");
  testkit::TempHome home;
  const std::filesystem::path broken = home.root() / "lib";
  std::filesystem::create_directories(broken);
  for (const char* soname : {"libcurl.so.4", "libcrypto.so.3"}) files::replace_atomically(broken / soname, "not a library");
  const std::string out = run_host(server.url("/ok"), broken.string());
  EXPECT_THAT(out, HasSubstr("request: curl=0 crypto=0 answered=0 status=0 error=cannot load the HTTP client: " +
                             (broken / "libcurl.so.4").string()));
  EXPECT_THAT(out, HasSubstr("hash: curl=0 crypto=0 error=cannot load the cryptography library: " +
                             (broken / "libcrypto.so.3").string()));
}

// The file of a library this process has loaded.
std::filesystem::path file_of(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  link_map* map = nullptr;
  if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return {};
  std::filesystem::path file = map->l_name;
  ::dlclose(handle);
  return file;
}

TEST(LibrariesLoadedOnFirstUse, ALibraryThatLacksAFunctionIsLoadedOnceAndEveryCallSaysSo) {
  // libyaml, which the library links, stands in: it loads, and has none of the functions wanted.
  const std::filesystem::path yaml = file_of("libyaml-0.so.2");
  ASSERT_FALSE(yaml.empty());
  testkit::TempHome home;
  const std::filesystem::path lacking = home.root() / "lib";
  std::filesystem::create_directories(lacking);
  std::filesystem::copy_file(yaml, lacking / "libcrypto.so.3");
  process::Environment env = process::current_environment();
  env["LD_LIBRARY_PATH"] = lacking.string();
  const process::Result r = process::run({testkit::tool_path("repeated_hashes")}, {.timeout = 60s, .env = env});
  ASSERT_TRUE(r.outcome == process::Outcome::completed && r.returncode == 0) << r.err;
  const std::string error =
      "hash: error=cannot load the cryptography library: libcrypto.so.3 has no function EVP_Digest\n";
  EXPECT_EQ(r.out, error + error + error + "references: 1\n");
}

}  // namespace
