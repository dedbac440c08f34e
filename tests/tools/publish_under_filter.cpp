// A host process under a system-call filter, as the filters of some container runtimes answer
// EPERM for a call they do not know, or as an append-only folder refuses every removal.
//
//   publish_under_filter DIR
//       Under a filter that refuses the rename without replacing (renameat2) with EPERM, it
//       publishes files into DIR, one line for each step:
//         "rename without replacing: Operation not permitted"
//         "create_exclusive: <content read back>, <names of the file>"
//         "create_exclusive again: <the error>"
//         "PendingFile: <content read back>, <names of the file>"
//         "log rotated: <content of backup 1>, <names of it>"
//         "left in DIR: <entries>"
//   publish_under_filter FILTER create PATH TEXT
//       files::create_exclusive(PATH, TEXT): "created", or "failed: <the error>".
//   publish_under_filter FILTER rotate LOG MAX_BYTES KEEP
//       server_process::rotate_log_file (KEEP "none" or a number): "rotated", or "not rotated:
//       <why>".
//   publish_under_filter FILTER append LOG MAX_BYTES TAG COUNT
//       COUNT times: rotate_log_file(LOG, MAX_BYTES), then the record "TAG-<n>" appended to LOG
//       as a line; prints each rotation's "not rotated: <why>", then "appended COUNT".
// FILTER: "none", or rules "CALL:ANSWER" joined by ",", CALL one of renameat2, link (link and
// linkat), unlink (unlink and unlinkat), flock, ANSWER an errno name (EPERM, EXDEV, EINVAL,
// ENOLCK, EBADF) or "kill", which kills the process at that call. Exits 2 when the filter
// cannot be installed or the arguments are wrong.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmor/core/server_process/log_files.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"

namespace {
namespace fs = std::filesystem;
using namespace velmor;

// The filter's answer for each call a rule names; none for a FILTER that does not read.
std::optional<std::vector<std::pair<int, unsigned>>> parse_rules(const std::string& filter) {
  static const std::map<std::string, int> errors{{"EPERM", EPERM}, {"EXDEV", EXDEV}, {"EINVAL", EINVAL},
                                                  {"ENOLCK", ENOLCK}, {"EBADF", EBADF}};
  std::vector<std::pair<int, unsigned>> rules;
  if (filter == "none") return rules;
  for (std::size_t start = 0; start <= filter.size();) {
    const std::size_t end = std::min(filter.find(',', start), filter.size());
    const std::string rule = filter.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = rule.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string call = rule.substr(0, colon), answer = rule.substr(colon + 1);
    unsigned ret;
    if (answer == "kill") {
      ret = SECCOMP_RET_KILL_PROCESS;
    } else if (const auto err = errors.find(answer); err != errors.end()) {
      ret = SECCOMP_RET_ERRNO | (static_cast<unsigned>(err->second) & SECCOMP_RET_DATA);
    } else {
      return std::nullopt;
    }
    if (call == "renameat2") {
      rules.emplace_back(SYS_renameat2, ret);
    } else if (call == "link") {
      rules.emplace_back(SYS_linkat, ret);
#ifdef SYS_link  // not on every architecture
      rules.emplace_back(SYS_link, ret);
#endif
    } else if (call == "unlink") {
      rules.emplace_back(SYS_unlinkat, ret);
#ifdef SYS_unlink
      rules.emplace_back(SYS_unlink, ret);
#endif
    } else if (call == "flock") {
      rules.emplace_back(SYS_flock, ret);
    } else {
      return std::nullopt;
    }
  }
  return rules;
}

// From here on, each call of a rule gets its answer; every other call is allowed.
bool install(const std::vector<std::pair<int, unsigned>>& rules) {
  std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const auto& [nr, ret] : rules) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, ret));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0)
    return true;
  std::cerr << "cannot install the filter: " << std::strerror(errno) << "\n";
  return false;
}

std::string published(const fs::path& path) {
  return files::read(path) + ", " + std::to_string(fs::hard_link_count(path)) + " name(s)";
}

void publish_in(const fs::path& dir) {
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
}

// Appends records as a server's starts do: a rotation before each.
int append_records(const fs::path& log, int64_t max_bytes, const std::string& tag, int count) {
  for (int n = 0; n < count; ++n) {
    if (const std::optional<std::string> why = server_process::rotate_log_file(log, max_bytes))
      std::cout << "not rotated: " << *why << "\n";
    const std::string line = tag + "-" + std::to_string(n) + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::close(fd);
  }
  std::cout << "appended " << count << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1) {
    if (!install(*parse_rules("renameat2:EPERM"))) return 2;
    publish_in(args[0]);
    return 0;
  }
  const auto rules = args.size() >= 2 ? parse_rules(args[0]) : std::nullopt;
  const bool create = args.size() == 4 && args[1] == "create", rotate = args.size() == 5 && args[1] == "rotate",
             append = args.size() == 6 && args[1] == "append";
  if (!rules || !(create || rotate || append)) {
    std::cerr << "usage: publish_under_filter DIR | FILTER create PATH TEXT | FILTER rotate LOG MAX_BYTES KEEP"
                 " | FILTER append LOG MAX_BYTES TAG COUNT\n";
    return 2;
  }
  if (!install(*rules)) return 2;
  if (create) {
    try {
      files::create_exclusive(args[2], args[3]);
      std::cout << "created\n";
    } catch (const Error& e) {
      std::cout << "failed: " << e.what() << "\n";
    }
    return 0;
  }
  if (append) return append_records(args[2], std::stoll(args[3]), args[4], std::stoi(args[5]));
  const std::optional<int64_t> keep = args[4] == "none" ? std::nullopt : std::optional<int64_t>(std::stoll(args[4]));
  const std::optional<std::string> why = server_process::rotate_log_file(args[2], std::stoll(args[3]), keep);
  std::cout << (why ? "not rotated: " + *why : "rotated") << "\n";
  return 0;
}
