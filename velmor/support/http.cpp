#include "velmor/support/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "velmor/support/errors.hpp"
#include "velmor/support/loopback.hpp"
#include "velmor/support/shared_library.hpp"
#include "velmor/support/text.hpp"
#include "velmor/version.hpp"

namespace velmor::http {
namespace {

// libcurl is loaded on the first request, not with this library: most processes make none,
// and libcurl brings some 25 libraries (TLS, LDAP, Kerberos, SSH) whose loading every short
// command would otherwise pay at its start. The functions used below, bound by name.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_option_by_id) easy_option_by_id;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

void bind_curl(shared_library::Library& library, Curl& c) {
  library.bind(c.global_init, "curl_global_init");
  library.bind(c.easy_init, "curl_easy_init");
  library.bind(c.easy_setopt, "curl_easy_setopt");
  library.bind(c.easy_perform, "curl_easy_perform");
  library.bind(c.easy_getinfo, "curl_easy_getinfo");
  library.bind(c.easy_strerror, "curl_easy_strerror");
  library.bind(c.easy_option_by_id, "curl_easy_option_by_id");
  library.bind(c.easy_cleanup, "curl_easy_cleanup");
  library.bind(c.slist_append, "curl_slist_append");
  library.bind(c.slist_free_all, "curl_slist_free_all");
  library.bind(c.url, "curl_url");
  library.bind(c.url_set, "curl_url_set");
  library.bind(c.url_get, "curl_url_get");
  library.bind(c.url_strerror, "curl_url_strerror");
  library.bind(c.url_cleanup, "curl_url_cleanup");
  library.bind(c.free, "curl_free");
}

// Loaded and initialised once, by the first request of the process (curl_global_init is not
// thread-safe itself; a function-local static is). Never unloaded: handles and callbacks of
// requests in other threads point into it.
const shared_library::Loaded<Curl>& loaded_curl() {
  static const shared_library::Loaded<Curl> loaded("libcurl.so.4", "HTTP client", bind_curl, [](const Curl& c) {
    return c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return loaded;
}

struct CurlDeleter {
  const Curl* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

Result failure(Outcome outcome, std::string error) {
  Result r;
  r.outcome = outcome;
  r.error = std::move(error);
  return r;
}

// Where a request goes: the parts of its address that make its origin.
struct Address {
  std::string scheme;
  std::string host;  // lower-cased; an IPv6 literal in brackets
  std::string port;  // the scheme's default when none is written
  bool operator==(const Address&) const = default;
};

std::string url_part(const Curl& curl, CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl.url_get(u, part, &text, flags) != CURLUE_OK || !text) return "";
  std::string s(text);
  curl.free(text);
  return s;
}

// The address's parts, or why it cannot be requested (it is not a well-formed http(s) address).
std::optional<std::string> read_address(const Curl& curl, const std::string& url, Address& address) {
  if (url.find('\0') != std::string::npos) return "address holds a NUL character";
  CurlPtr<CURLU> u(curl.url(), {&curl});
  if (!u) throw RuntimeError("out of memory");
  if (CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return "invalid address '" + shown_address(url) + "': " + curl.url_strerror(rc);
  address.scheme = url_part(curl, u.get(), CURLUPART_SCHEME, 0);
  if (address.scheme.empty()) return "address without a scheme";
  if (address.scheme != "http" && address.scheme != "https")
    return "unsupported scheme '" + address.scheme + "' (only http and https)";
  address.host = text::ascii_lower(url_part(curl, u.get(), CURLUPART_HOST, 0));
  address.port = url_part(curl, u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return std::nullopt;
}

bool header_is_safe(const std::pair<std::string, std::string>& h) {
  auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.first.empty() && h.first.find_first_of(":\r\n\0 \t", 0, 6) == std::string::npos &&
         std::none_of(h.second.begin(), h.second.end(), breaks);
}

// Loopback hosts are never proxied. CURLOPT_NOPROXY replaces the environment's no_proxy, so
// the user's own list is carried over; "*" alone already exempts every host.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = "localhost,127.0.0.0/8,::1";
  if (env && std::string_view(env) == "*") return "*";
  if (env && *env) list += std::string(",") + env;
  return list;
}

// Every connection's socket is close-on-exec (libcurl's own is not), so that a child the host
// starts during a request does not inherit it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Refusing here makes libcurl give up on that address ("couldn't connect") before a byte is sent.
curl_socket_t open_loopback_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  if (!loopback::is_loopback(address->addr)) return CURL_SOCKET_BAD;
  return open_socket(data, purpose, address);
}

struct Sink {
  std::string body;
  std::size_t cap;
  bool overflow = false;
  bool out_of_memory = false;  // the body could not grow
};

// Called from curl's C code, which no exception may cross: a body that cannot be kept ends the
// transfer (any count but the one given makes curl abort it) and is told afterwards.
size_t write_body(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  size_t n = size * count;
  if (n > sink->cap - sink->body.size()) {
    sink->overflow = true;
    return 0;
  }
  try {
    sink->body.append(data, n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

void append(CurlPtr<curl_slist>& list, const std::string& line) {
  curl_slist* grown = list.get_deleter().curl->slist_append(list.get(), line.c_str());
  if (!grown) throw RuntimeError("out of memory");
  (void)list.release();  // curl_slist_append hands back the same list, grown
  list.reset(grown);
}

// curl_easy_setopt reads its value through "..." as the type the option's number says (a long,
// an object pointer, a callback, a curl_off_t) and curl's header checks none of it in C++: an
// int given for a long option compiles and is undefined. set() takes only the option's own type.
template <CURLoption option>
struct CallbackOf;  // the callback options used here, each with curl's type for it
template <>
struct CallbackOf<CURLOPT_WRITEFUNCTION> {
  using type = curl_write_callback;
};
template <>
struct CallbackOf<CURLOPT_OPENSOCKETFUNCTION> {
  using type = curl_opensocket_callback;
};

template <CURLoption option, typename T>
constexpr bool fits() {
  if constexpr (option < CURLOPTTYPE_OBJECTPOINT) return std::is_same_v<T, long>;
  else if constexpr (option < CURLOPTTYPE_FUNCTIONPOINT)
    return std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>;
  else if constexpr (option < CURLOPTTYPE_OFF_T) return std::is_same_v<T, typename CallbackOf<option>::type>;
  else if constexpr (option < CURLOPTTYPE_BLOB) return std::is_same_v<T, curl_off_t>;
  else return false;
}
static_assert(!fits<CURLOPT_TIMEOUT_MS, int>() && !fits<CURLOPT_URL, std::string>() &&
              !fits<CURLOPT_WRITEDATA, curl_write_callback>() && !fits<CURLOPT_MAXFILESIZE_LARGE, int>());

// A handle being set up. An option that libcurl refuses (one an older libcurl does not know, a
// value past its limits) would leave the request without it, a protocol or proxy restriction
// dropped: the first refusal is kept, and the request is not made.
class Easy {
 public:
  Easy(const Curl& curl, CURL* handle) : curl_(curl), handle_(handle) {}

  template <CURLoption option, typename T>
    requires(fits<option, T>())
  void set(T value) {
    const CURLcode rc = curl_.easy_setopt(handle_, option, value);
    if (rc == CURLE_OK || refused_) return;
    const curl_easyoption* known = curl_.easy_option_by_id(option);
    const std::string name = known ? known->name : "number " + std::to_string(static_cast<int>(option));
    refused_ = "the HTTP client refused the option " + name + ": " + curl_.easy_strerror(rc);
  }
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  const Curl& curl_;
  CURL* handle_;
  std::optional<std::string> refused_;
};

long millis(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

// One request to `url`, no redirect followed; `redirect` gets the absolute address a 3xx
// answer points at ("" when none).
Result perform_once(const Curl& curl, const std::string& url, const Address& address, const std::string* post_body,
                    const Options& options, std::string& redirect) {
  CurlPtr<curl_slist> headers(nullptr, {&curl});
  for (const auto& h : options.headers) {
    if (!header_is_safe(h)) return failure(Outcome::invalid_request, "invalid request header '" + h.first + "'");
    append(headers, h.first + ": " + h.second);
  }
  // A body of more than 1 KiB would otherwise wait for a "100 Continue" the server may never send.
  if (post_body) append(headers, "Expect:");

  CurlPtr<CURL> h(curl.easy_init(), {&curl});
  if (!h) throw RuntimeError("cannot create a libcurl handle");
  CURL* c = h.get();
  Easy easy(curl, c);
  Sink sink{{}, options.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string no_proxy = no_proxy_list();
  const std::string user_agent = std::string("velmor/") + kVersion;

  easy.set<CURLOPT_URL>(url.c_str());
  easy.set<CURLOPT_PROTOCOLS_STR>("http,https");
  easy.set<CURLOPT_FOLLOWLOCATION>(0L);  // followed hop by hop below, each hop checked
  easy.set<CURLOPT_SSL_VERIFYPEER>(1L);
  easy.set<CURLOPT_SSL_VERIFYHOST>(2L);
  easy.set<CURLOPT_NOPROXY>(no_proxy.c_str());
  easy.set<CURLOPT_OPENSOCKETFUNCTION>(options.loopback_only ? open_loopback_socket : open_socket);
  // No proxy from any variable: a proxy listening on loopback would pass the address check
  // and still forward the data, and one elsewhere would answer for this machine.
  if (options.loopback_only || loopback::is_loopback(address.host)) easy.set<CURLOPT_PROXY>("");
  easy.set<CURLOPT_NOSIGNAL>(1L);  // signals are process-wide; time-outs must not use them
  easy.set<CURLOPT_TIMEOUT_MS>(millis(options.timeout));
  easy.set<CURLOPT_CONNECTTIMEOUT_MS>(millis(options.connect_timeout));
  easy.set<CURLOPT_MAXFILESIZE_LARGE>(static_cast<curl_off_t>(std::min<std::size_t>(options.max_body_bytes, INT64_MAX)));
  easy.set<CURLOPT_WRITEFUNCTION>(write_body);
  easy.set<CURLOPT_WRITEDATA>(&sink);
  easy.set<CURLOPT_ERRORBUFFER>(errbuf);
  easy.set<CURLOPT_USERAGENT>(user_agent.c_str());
  easy.set<CURLOPT_HTTPHEADER>(headers.get());
  if (post_body) {
    easy.set<CURLOPT_POST>(1L);
    easy.set<CURLOPT_POSTFIELDSIZE_LARGE>(static_cast<curl_off_t>(post_body->size()));
    easy.set<CURLOPT_POSTFIELDS>(post_body->data());
  }

  if (easy.refused()) return failure(Outcome::transport_error, *easy.refused());

  CURLcode rc = curl.easy_perform(c);
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string error = errbuf[0] ? errbuf : curl.easy_strerror(rc);

  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    Result r = failure(Outcome::body_too_large,
                       "response body exceeds " + std::to_string(options.max_body_bytes) + " bytes");
    r.status = static_cast<int>(status);
    return r;
  }
  if (sink.out_of_memory) {
    return failure(Outcome::transport_error, "no memory to keep the response body past " +
                                                 std::to_string(sink.body.size()) + " bytes");
  }
  switch (rc) {
    case CURLE_OK: {
      char* location = nullptr;
      if (status >= 300 && status <= 399 && curl.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
          location)
        redirect = location;
      Result r;
      r.status = static_cast<int>(status);
      r.body = std::move(sink.body);
      return r;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return failure(Outcome::timeout, error);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return failure(Outcome::invalid_request, error);
    default:
      return failure(Outcome::transport_error, error);
  }
}

constexpr int kMaxRedirects = 10;

// A 301, 302 or 303 turns a POST into a GET, as browsers and libcurl do; 307 and 308 keep it.
bool keeps_method(int status) { return status == 307 || status == 308; }

bool is_credential(const std::string& name, const Options& options) {
  const std::string lower = text::ascii_lower(name);
  return lower == "authorization" || lower == "cookie" ||
         std::any_of(options.credential_headers.begin(), options.credential_headers.end(),
                     [&](const std::string& c) { return text::ascii_lower(c) == lower; });
}

// The headers a hop to another origin than the first address's is sent.
std::vector<std::pair<std::string, std::string>> without_credentials(const Options& options) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& h : options.headers)
    if (!is_credential(h.first, options)) kept.push_back(h);
  return kept;
}

using Clock = std::chrono::steady_clock;

// A chain that ran out of time: the time of the whole chain, where the last request's own
// account would give only its share.
Result chain_timed_out(std::chrono::milliseconds spent, int redirects) {
  return failure(Outcome::timeout, "Operation timed out after " + std::to_string(spent.count()) +
                                       " milliseconds, following " + std::to_string(redirects) + " redirect" +
                                       (redirects == 1 ? "" : "s"));
}

Result perform(const Curl& curl, std::string url, const std::string* post_body, const Options& options) {
  // What is left is the time-out less what has passed: a deadline of now + timeout would pass
  // the clock's range for an unlimited one (milliseconds::max()).
  const Clock::time_point start = Clock::now();
  const auto spent = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
  Options hop = options;
  std::optional<Address> origin;
  for (int redirects = 0;; ++redirects) {
    Address address;
    if (auto why = read_address(curl, url, address)) return failure(Outcome::invalid_request, *why);
    if (!origin) origin = address;
    hop.headers = address == *origin ? options.headers : without_credentials(options);
    std::string target;
    Result r = perform_once(curl, url, address, post_body, hop, target);
    // A connection's own time-out (connect_timeout) is the last request's to tell.
    if (r.outcome == Outcome::timeout && redirects > 0 && spent() >= options.timeout)
      return chain_timed_out(spent(), redirects);
    if (!options.follow_redirects || !r.answered() || target.empty()) return r;
    if (redirects == kMaxRedirects)
      return failure(Outcome::transport_error, "more than " + std::to_string(kMaxRedirects) + " redirects");
    if (options.redirect_rule) {
      if (std::optional<std::string> why = options.redirect_rule(url, target))
        return failure(Outcome::invalid_request,
                       "redirect from " + shown_address(url) + " to " + shown_address(target) + " refused: " + *why);
    }
    if (!keeps_method(r.status)) post_body = nullptr;
    hop.timeout = options.timeout - spent();
    if (hop.timeout.count() <= 0) return chain_timed_out(spent(), redirects + 1);
    hop.connect_timeout = std::min(options.connect_timeout, hop.timeout);
    url = std::move(target);
  }
}

Result perform(const std::string& url, const std::string* post_body, const Options& options) {
  const shared_library::Loaded<Curl>& loaded = loaded_curl();
  if (!loaded.functions()) return failure(Outcome::transport_error, loaded.error());
  return perform(*loaded.functions(), url, post_body, options);
}

}  // namespace

std::string without_password(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == url.npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  const size_t colon = at == authority.npos ? at : authority.substr(0, at).find(':');
  if (colon == authority.npos) return std::string(url);
  return std::string(url.substr(0, start + colon)) + std::string(url.substr(start + at));
}

std::string shown_address(std::string_view url) { return text::terminal_safe_line(without_password(url)); }

Result get(const std::string& url, const Options& options) { return perform(url, nullptr, options); }

Result post(const std::string& url, const std::string& body, const Options& options) {
  return perform(url, &body, options);
}

}  // namespace velmor::http
