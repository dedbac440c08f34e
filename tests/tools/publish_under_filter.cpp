// A host process under a system-call filter that refuses the rename without replacing
// (renameat2) with EPERM, as the filters of some container runtimes answer for a call they do
// not know. It publishes files into DIR, one line for each step:
//   publish_under_filter DIR  ->  "rename without replacing: Operation not permitted"
//                                 "create_exclusive: <content read back>, <names of the file>"
//                                 "create_exclusive again: <the error>"
//                                 "PendingFile: <content read back>, <names of the file>"
//                                 "log rotated: <content of backup 1>, <names of it>"
//                                 "left in DIR: <entries>"
// Exits 2 when the filter cannot be installed.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

#include "velmor/core/server_process/log_files.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"

namespace {
namespace fs = std::filesystem;
using namespace velmor;

// From here on, every renameat2 of this process fails with EPERM; every other call is allowed.
bool refuse_renameat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string published(const fs::path& path) {
  return files::read(path) + ", " + std::to_string(fs::hard_link_count(path)) + " name(s)";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  if (!refuse_renameat2()) {
    std::cerr << "cannot install the filter: " << std::strerror(errno) << "\n";
    return 2;
  }
  const fs::path probe = dir / "probe";
  files::replace_atomically(probe, "");
  const bool renamed = ::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, (dir / "renamed").c_str(), RENAME_NOREPLACE) == 0;
  std::cout << "rename without replacing: " << (renamed ? "done" : std::strerror(errno)) << "\n";
  fs::remove(probe);
  try {
    files::create_exclusive(dir / "key", "secret", 0600);
    std::cout << "create_exclusive: " << published(dir / "key") << "\n";
    try {
      files::create_exclusive(dir / "key", "another");
    } catch (const files::FileExistsError& e) {
      std::cout << "create_exclusive again: " << e.what() << "\n";
    }
    files::PendingFile release(dir / "1.0.usda");
    release.publish("#usda 1.0\n");
    std::cout << "PendingFile: " << published(dir / "1.0.usda") << "\n";
    files::replace_atomically(dir / "server.log", "started\n");
    server_process::rotate_log_file(dir / "server.log", 1);
    std::cout << "log rotated: " << published(dir / "server.log.1") << "\n";
  } catch (const Error& e) {
    std::cout << "failed: " << e.what() << "\n";
  }
  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  std::cout << "left in " << dir.filename().string() << ":";
  for (const std::string& name : left) std::cout << " " << name;
  std::cout << "\n";
  return 0;
}
