// files::sweep_temporaries(DIR) in a process whose flock(2) answers as on NFS, where it takes a
// byte-range lock for the whole file: LOCK_EX needs a descriptor open for writing, LOCK_SH one
// open for reading, else EBADF. Prints nothing; exits 2 on wrong arguments.
//
//   sweep_with_nfs_locks DIR
//
// The definition below takes the place of the C library's flock for the velmor library too
// (the executable comes first in symbol lookup).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "velmor/support/files.hpp"

extern "C" int flock(int fd, int operation) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int access = flags & O_ACCMODE;
  if (((operation & LOCK_EX) && access == O_RDONLY) || ((operation & LOCK_SH) && access == O_WRONLY)) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sweep_with_nfs_locks DIR\n";
    return 2;
  }
  velmor::files::sweep_temporaries(argv[1]);
  return 0;
}
