// Plays docker, lsof, lscpu, nvidia-smi, git, ... for the tests (see tests/support/fake_programs.hpp).
//
// It is started through a symlink named after the program it plays. It reads the scenario file
// named by VELMOR_FAKE_SCENARIO, appends one JSON line about itself to the log named by
// VELMOR_FAKE_LOG, takes the first rule that fits (program, argument prefix, environment), and
// answers as the rule says: a delay, the stdout bytes, the stderr bytes, the streamed chunks
// with their pauses, then the exit code, or death by the rule's signal. No fitting rule: a
// message on stderr and exit code 99.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Megabytes of output cost a pass over their text, so a busy machine answers in time.
std::string unhex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
  return out;
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void pause_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool fits(const json& rule, const std::string& program, const std::vector<std::string>& args) {
  if (rule.value("program", "") != program) return false;
  const auto& prefix = rule.at("args");
  if (prefix.size() > args.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i].get<std::string>() != args[i]) return false;
  const json when = rule.value("when_env", json::object());
  for (const auto& [name, want] : when.items()) {
    const char* have = std::getenv(name.c_str());
    if (want.is_null() ? have == nullptr : (have == nullptr || want.get<std::string>() != have)) return false;
  }
  for (const auto& name : rule.value("unless_env", json::array()))
    if (std::getenv(name.get<std::string>().c_str())) return false;
  return true;
}

void log_call(const json& scenario, const std::string& program, const std::vector<std::string>& args) {
  const char* log_path = std::getenv("VELMOR_FAKE_LOG");
  if (!log_path) return;
  json env = json::object();
  for (const auto& name : scenario.value("log_env", json::array())) {
    if (name == "*") {
      for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    } else if (const char* v = std::getenv(name.get<std::string>().c_str())) {
      env[name.get<std::string>()] = v;
    }
  }
  char cwd[4096];
  json line = {{"program", program}, {"args", args}, {"env", env}, {"pid", ::getpid()},
               {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  int fd = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argv[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* scenario_path = std::getenv("VELMOR_FAKE_SCENARIO");
  if (!scenario_path) {
    std::cerr << "fake_program: VELMOR_FAKE_SCENARIO is not set\n";
    return 98;
  }
  json scenario = json::parse(std::ifstream(scenario_path));
  log_call(scenario, program, args);
  for (const auto& rule : scenario.value("rules", json::array())) {
    if (!fits(rule, program, args)) continue;
    pause_for(rule.value("delay", 0.0));
    write_all(1, unhex(rule.value("stdout_hex", "")));
    write_all(2, unhex(rule.value("stderr_hex", "")));
    for (const auto& chunk : rule.value("chunks", json::array())) {
      write_all(1, unhex(chunk.value("hex", "")));
      pause_for(chunk.value("pause", 0.0));
    }
    if (const int signal = rule.value("signal", 0)) {
      ::signal(signal, SIG_DFL);
      ::raise(signal);
    }
    return rule.value("exit", 0);
  }
  std::cerr << "fake_program: no rule for " << program;
  for (const auto& a : args) std::cerr << ' ' << a;
  std::cerr << '\n';
  return 99;
}
