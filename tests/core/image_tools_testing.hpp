#pragma once
// Small helpers shared by the image_tools tests.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "velmor/core/image_tools.hpp"

namespace velmor::image_tools::test_support {

// An architecture that is not this host's.
inline std::string foreign_arch() { return host_machine_arch() == "amd64" ? "arm64" : "amd64"; }

// "docker manifest inspect" JSON for a manifest list of Linux builds.
inline std::string manifest_list(std::initializer_list<std::string> archs) {
  std::string entries;
  for (const auto& a : archs)
    entries += std::string(entries.empty() ? "" : ",") + R"({"platform":{"os":"linux","architecture":")" + a + R"("}})";
  return R"({"manifests":[)" + entries + "]}";
}

// Points TMPDIR at a directory of its own for the scope, so that the anonymous Docker
// configuration the code under test makes is removed with it.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-tmpdir-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    if (const char* t = std::getenv("TMPDIR")) saved_ = t;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScopedTmpdir() {
    saved_ ? ::setenv("TMPDIR", saved_->c_str(), 1) : ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

// A `docker` first on PATH for the scope that prints `answer` (and `later` a moment after it,
// when given), leaves a process running `holder` (a shell command) behind it, in its group and
// holding its output open, and exits with `code`; "image inspect" answers nothing.
class DockerLeavingAHolder {
 public:
  DockerLeavingAHolder(const std::string& answer, int code, const std::string& holder = "sleep 600",
                       const std::string& later = "") {
    const std::filesystem::path script = tmp_.path() / "docker";
    std::ofstream(script) << "#!/bin/sh\n"
                             "[ \"$1\" = image ] && exit 0\n"
                             "printf '%s' '" << answer << "'\n"
                          << (later.empty() ? "" : "sleep 0.2; printf '%s' '" + later + "'\n")
                          << 
                             "(" << holder << ") &\n"
                             "echo $! > '" << holder_file().string() << "'\n"
                             "exit " << code << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (tmp_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  ~DockerLeavingAHolder() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (auto pid = holder_pid()) ::kill(*pid, SIGKILL);
  }
  DockerLeavingAHolder(const DockerLeavingAHolder&) = delete;
  DockerLeavingAHolder& operator=(const DockerLeavingAHolder&) = delete;

  // The holder's pid once docker has written it (it has, once docker has exited).
  std::optional<pid_t> holder_pid() const {
    pid_t pid = 0;
    if (std::ifstream in(holder_file()); in >> pid) return pid;
    return std::nullopt;
  }

 private:
  std::filesystem::path holder_file() const { return tmp_.path() / "holder.pid"; }
  ScopedTmpdir tmp_;
  std::string saved_path_;
};

}  // namespace velmor::image_tools::test_support
