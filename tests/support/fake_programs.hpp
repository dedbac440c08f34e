#pragma once
// Fake docker, lsof, lscpu, nvidia-smi, git, ... first on PATH, answering from a scenario.
//
//   testkit::FakePrograms fakes;                     // temp bin dir prepended to PATH
//   fakes.add({.program = "docker", .args = {"image", "inspect"}, .out = "amd64\n"});
//   fakes.add({.program = "docker", .args = {"pull"}, .exit = 1, .err = "unauthorized\n",
//              .unless_env = {"DOCKER_CONFIG"}});
//   ... run the code under test ...
//   auto calls = fakes.calls();                      // argv (and chosen variables) of every run
//   EXPECT_EQ(calls[0].args, (std::vector<std::string>{"image", "inspect", "img", ...}));
//
// Rules are tried in the order added; the first whose program, argument prefix and
// environment conditions fit answers. A run that no rule fits writes a message on stderr and
// exits with 99. The destructor restores PATH and the fixture's variables and removes the
// directory. One fixture at a time.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testkit {

struct FakeChunk {
  std::string data;    // written as is (include the line end you want)
  double pause = 0.0;  // seconds of silence after it
};

struct FakeRule {
  std::string program = "docker";
  std::vector<std::string> args{};  // prefix of the arguments after the program name
  std::string out{};              // stdout bytes
  int exit = 0;
  int signal = 0;      // when not 0: ends by this signal, after writing, instead of exiting
  std::string err{};   // stderr bytes
  double delay = 0.0;  // seconds before anything is written
  std::vector<FakeChunk> chunks{};  // streamed to stdout after `out` and `err`
  // The rule fits only when each variable is set to the given value (std::nullopt: set at all).
  std::map<std::string, std::optional<std::string>> when_env{};
  // ... and only when each of these variables is unset.
  std::vector<std::string> unless_env{};
};

struct FakeCall {
  std::string program;
  std::vector<std::string> args{};
  std::map<std::string, std::string> env;  // the variables asked for with log_env()
  int pid = 0;
  std::string cwd{};  // the working directory it ran in
};

class FakePrograms {
 public:
  enum class Path { prepend, only_fakes };
  // `only_fakes` makes PATH the fake directory alone, so a name not in `names` is not found.
  explicit FakePrograms(std::vector<std::string> names = {"docker", "lsof", "lscpu", "nvidia-smi", "git",
                                                          "sysctl", "netstat"},
                        Path path = Path::prepend);
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  void add(const FakeRule& rule);
  // Variables each fake records in its log line; "*" records the whole environment.
  void log_env(std::vector<std::string> names);
  std::vector<FakeCall> calls() const;
  const std::filesystem::path& bin_dir() const { return bin_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void write_scenario() const;
  std::filesystem::path dir_, bin_, scenario_, log_;
  std::vector<FakeRule> rules_;
  std::vector<std::string> log_env_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// True once the process has ended (gone, or a zombie awaiting its parent), waiting up to 2 s.
bool process_gone_soon(int pid);

}  // namespace velmor::testkit
