/*
 * Puts fake programs first on PATH and tells them how to answer through a JSON scenario file and
 * two environment variables. The constructor makes a private temporary directory with a bin folder
 * of symlinks to fake_program(), saves the variables it is about to change and points them at that
 * directory. add() and log_env() rewrite the whole scenario after each change, so a run started at
 * any point sees every rule added so far. The fakes append one JSON line per run to the log, which
 * calls() parses back. The destructor restores the saved variables and removes the directory.
 */
#include "support/fake_programs.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/testkit.hpp"
#include "velmor/support/files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace velmor::testkit {

namespace {

// Two lowercase hex digits per byte, high nibble first: 'a' (0x61) gives "61", so any byte string,
// including ones that are not valid UTF-8, fits in a JSON string.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Keeps "unset" apart from "set to the empty string", so the destructor can unset a variable
// rather than set it empty.
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

FakePrograms::FakePrograms(std::vector<std::string> names, Path path) {
  // Numbers each fixture made in this process, so two fixtures made one after another never share
  // a directory.
  static std::atomic<int> serial{0};
  dir_ = fs::temp_directory_path() /
         ("velmor-fakes-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  bin_ = dir_ / "bin";
  scenario_ = dir_ / "scenario.json";
  log_ = dir_ / "calls.jsonl";
  fs::create_directories(bin_);
  for (const auto& name : names) fs::create_symlink(fake_program(), bin_ / name);
  for (const char* var : {"PATH", "VELMOR_FAKE_SCENARIO", "VELMOR_FAKE_LOG"}) saved_env_[var] = get_env(var);
  std::string new_path = bin_.string();
  // With only_fakes, or when PATH was unset, PATH becomes the fake bin directory alone.
  if (path == Path::prepend && saved_env_["PATH"]) new_path += ":" + *saved_env_["PATH"];
  ::setenv("PATH", new_path.c_str(), 1);
  ::setenv("VELMOR_FAKE_SCENARIO", scenario_.c_str(), 1);
  ::setenv("VELMOR_FAKE_LOG", log_.c_str(), 1);
  write_scenario();
}

FakePrograms::~FakePrograms() {
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakePrograms::add(const FakeRule& rule) {
  rules_.push_back(rule);
  write_scenario();
}

void FakePrograms::log_env(std::vector<std::string> names) {
  log_env_ = std::move(names);
  write_scenario();
}

void FakePrograms::write_scenario() const {
  json rules = json::array();
  for (const auto& r : rules_) {
    json chunks = json::array();
    for (const auto& c : r.chunks) chunks.push_back({{"hex", hex(c.data)}, {"pause", c.pause}});
    json when = json::object();
    // std::nullopt is written as JSON null, which stands for "set to any value".
    for (const auto& [k, v] : r.when_env) when[k] = v ? json(*v) : json(nullptr);
    rules.push_back({{"program", r.program},
                     {"args", r.args},
                     {"stdout_hex", hex(r.out)},
                     {"stderr_hex", hex(r.err)},
                     {"exit", r.exit},
                     {"signal", r.signal},
                     {"delay", r.delay},
                     {"chunks", chunks},
                     {"when_env", when},
                     {"unless_env", r.unless_env}});
  }
  files::replace_atomically(scenario_, json{{"rules", rules}, {"log_env", log_env_}}.dump(2));
}

std::vector<FakeCall> FakePrograms::calls() const {
  std::vector<FakeCall> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    // A malformed line makes parse throw, and a line without one of the five keys makes at()
    // throw; a missing log file yields no lines and an empty result.
    json j = json::parse(line);
    out.push_back({j.at("program"), j.at("args"), j.at("env"), j.at("pid"), j.at("cwd")});
  }
  return out;
}

bool process_gone_soon(int pid) {
  auto gone = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the last ')', since the command name in parentheses may itself
    // contain ')'; in "42 (a) b) Z 1" it is the 'Z' two characters after it.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
  };
  // Up to 100 checks, 20 ms apart, which is about 2 s in all.
  for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return gone();
}

}  // namespace velmor::testkit
