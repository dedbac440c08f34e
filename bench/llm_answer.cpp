// What one call of the model client holds and spends on answers shaped against it: a model
// list of zeros just under the body cap, and an error answer of 10 MB.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <string>
#include <thread>

#include "peak_memory.hpp"
#include "velmor/llm/local_llm.hpp"

namespace {

using velmor::List;
using velmor::Mapping;

// A loopback server answering every chat and model list with `status` and `body`.
class Server {
 public:
  Server(int status, std::string body) : body_(std::move(body)) {
    auto answer = [this, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body_, "application/json");
    };
    server_.Get("/api/tags", answer);
    server_.Post("/api/chat", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });  // bound and listening: connections wait
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string zeros_just_under(size_t bytes) {
  std::string out = R"({"models":[0)";
  while (out.size() + 4 < bytes) out += ",0";
  return out + "]}";
}

// The rise of the peak over one call holds the server's copy of the body being sent as well.
void BM_Answer(benchmark::State& state, int status, const std::string& body, bool chat) {
  const Server server(status, body);
  velmor::local_llm::OllamaClient client({"m", server.base_url()});
  double rise = 0;
  for (auto _ : state) {
    bench::reset_peak();
    const double before = bench::peak_mib();
    try {
      if (chat)
        benchmark::DoNotOptimize(client.chat(List{Mapping{{"role", "user"}, {"content", "hi"}}}));
      else
        benchmark::DoNotOptimize(client.list_models());
    } catch (const std::exception&) {
    }
    rise = std::max(rise, bench::peak_mib() - before);
  }
  state.counters["peak_rise_mib"] = rise;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

const bool kRegistered = [] {
  static const std::string zeros = zeros_just_under(16 << 20);
  static const std::string error_body(10'000'000, 'x');
  benchmark::RegisterBenchmark("BM_Answer/model_list_of_zeros_16MiB", BM_Answer, 200, zeros, false)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_Answer/error_body_10MB", BM_Answer, 500, error_body, true)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  return true;
}();

}  // namespace
