#include "support/inheriting_child.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

namespace velmor::testkit {
namespace fs = std::filesystem;

InheritingChild::InheritingChild() { fakes_.add({.program = "waiter", .delay = 60}); }

void InheritingChild::start() {
  const std::string program = (fakes_.bin_dir() / "waiter").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot start " + program);
}

InheritingChild::~InheritingChild() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

namespace {

std::vector<int> descriptors_on(pid_t pid, const struct stat& file) {
  std::vector<int> held;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
      held.push_back(std::stoi(entry.path().filename().string()));
  }
  return held;
}

}  // namespace

std::vector<int> descriptors_of(pid_t pid, const fs::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) throw std::runtime_error("nothing at " + path.string());
  return descriptors_on(pid, file);
}

std::vector<int> descriptors_of(pid_t pid, int fd) {
  // Through its /proc name rather than fstat: the descriptor may belong to another thread, and
  // a thread sanitizer takes fstat for a use of it.
  return descriptors_of(pid, "/proc/self/fd/" + std::to_string(fd));
}

}  // namespace velmor::testkit
