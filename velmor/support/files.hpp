#pragma once
// Writing files without ever leaving one half-written.
//
//   files::replace_atomically("/home/u/.velmor/solvers-registry.yaml", text);
//   files::create_exclusive(key_path, key, 0600);   // never overwrites; 0600 from byte one
//   files::create_exclusive(release_path, text);
//
// Every function raises velmor::Error (with the path and the system's reason) on failure and
// leaves whatever stood at the path before untouched.
//
// The temporary siblings are named "." + the file name + ".tmp-" + 16 lower-case hex digits and
// are held under flock(2) LOCK_EX from their creation until they are renamed or removed. A
// writer killed meanwhile leaves its temporary behind; each later write into the same directory
// (replace_atomically or PendingFile), and each sweep_temporaries of it, removes every file of
// that naming whose lock it can take, since no live writer owns it: one with one name only, or
// one whose other name is the file its name is for (the same inode: a publish whose temporary
// stayed, see move_without_replacing), which keeps that file whole. Nothing else is ever
// removed: not a temporary whose writer, in whatever process, still lives, nor a symbolic link,
// a file that shares its inode with any other file (a hard link named like a temporary), a
// directory or a file of any other name. The sweep opens a temporary for writing to try its
// lock, as NFS needs (there flock takes a byte-range lock, which LOCK_EX takes only through a
// descriptor open for writing); on such a file system a temporary it may not write (another
// user's, a read-only mode) cannot be judged and stays.
//
// Every descriptor these functions open, the temporary's lock included, is close-on-exec: a
// child that the host starts during a write holds neither the temporary nor its lock.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/support/errors.hpp"

namespace velmor::files {

class FileExistsError : public Error {
 public:
  using Error::Error;
};

// Writes `data` to a uniquely named temporary sibling, fsyncs it, renames it over `path` and
// fsyncs the directory. The new file keeps the permission bits of the file it replaces;
// a new file gets `new_mode` (subject to the umask).
void replace_atomically(const std::filesystem::path& path, std::string_view data,
                        unsigned new_mode = 0644);

// Receives the pieces of a file's content, in order.
using ContentSink = std::function<void(std::string_view)>;

// replace_atomically for content made in pieces, so that a large file is never held whole:
// `produce` hands every piece to the sink it is given. When `produce` raises, the temporary is
// removed, whatever stood at `path` stays, and the exception goes on to the caller.
void replace_atomically(const std::filesystem::path& path,
                        const std::function<void(const ContentSink&)>& produce, unsigned new_mode = 0644);

// Same, but the temporary sibling is exactly `temp_path` (for formats whose writers are
// known to use a fixed sibling name).
void replace_atomically_via(const std::filesystem::path& path, const std::filesystem::path& temp_path,
                            std::string_view data, unsigned new_mode = 0644);

// Creates `path` holding `data`, refusing an existing file (FileExistsError). The data goes to
// a temporary sibling created with `mode` (so a secret is never readable by others, not even
// for a moment), is fsynced, and is then renamed into place by a rename that never replaces: a
// reader never sees half a file, of two processes racing for the path exactly one wins, and a
// writer killed at any point leaves no second name of the file. A file system without that
// rename (NFS), or a system-call filter that refuses it (EPERM, as some container runtimes
// answer for a call they do not know), gets a hard link, which never replaces either, and the
// temporary is removed after it. There the temporary stays as a second name of the published
// file when the writer is killed between the two, or when the folder lets a name be added but
// not removed (an append-only one); the next sweep of the folder that may remove it does.
// A failure names each step the system refused (the rename and the link, with their errors).
void create_exclusive(const std::filesystem::path& path, std::string_view data,
                      unsigned mode = 0644);

// create_exclusive in two steps, for a file whose content takes work to make: the temporary
// sibling is created now (so a place that refuses files says so before the work is done), the
// content published later. Until then nothing stands at `path`; a PendingFile dropped
// unpublished (an error, a refusal) removes its temporary, and a crash leaves at most the
// hidden temporary, whose name never ends like `path`'s.
//
//   files::PendingFile release(path);     // Error: the temporary cannot be created
//   std::string text = build();           // may raise: nothing is left behind
//   release.publish(text);                // FileExistsError when the path was taken meanwhile
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path path, unsigned mode = 0644);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Once only. Raises as create_exclusive. Afterwards the temporary's name is gone either way,
  // except where the hard link published the file and the folder refuses to remove the
  // temporary: it then stays as a second name of the published file until a sweep may remove it.
  void publish(std::string_view data);
  const std::filesystem::path& temporary_path() const { return temp_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path temp_;
  int fd_ = -1;
  int lock_fd_ = -1;  // the temporary's lock, held until it is published or removed
};

// What move_without_replacing did.
struct Move {
  // 0 when `to` names the file now; else the errno of the failure (EEXIST when `to` exists),
  // and `from` is left as it was.
  int error = 0;
  // The errno of the rename that never replaces, 0 when it moved the file.
  int rename_error = 0;
  // The errno of the hard link tried in the rename's place, 0 when it was made or not tried.
  int link_error = 0;
  // With `error` 0: the errno of the unlink that was to take `from`'s name after the link, 0
  // when it did or `from` no longer named the file. Nonzero: the file stands under both names
  // (an append-only folder, or a sticky one where `from` is another user's, lets a name be
  // added but not removed).
  int unlink_error = 0;

  // What failed, for a message: each refused step with its error ("the system refused both the
  // rename without replacing (...) and the hard link in its place (...)"), the error alone
  // when it says all (the name is taken, the source gone); "" after a whole move.
  std::string why() const;
};

// Gives the file `from` the name `to` unless something stands there already, in one step: a
// rename that never replaces. Where that rename is missing (a file system without it, such as
// NFS, whose client answers EINVAL) or refused by a system-call filter (EPERM, as some container
// runtimes answer for a call they do not know), a hard link, which never replaces either, and
// then `from` goes while it names the file it named before the link and that file has another
// name (a name that another process gave another file meanwhile stays; see remove_second_name
// for what that rests on); a process killed between the two leaves the file under both names.
//
// Choice: a link made whose source cannot be removed is a success (`to` names the file, which
// nothing can take back in a folder that refuses removals) with the source named as left over
// (unlink_error); a caller for whom two names are no move (a log rotation) takes the link back
// itself. A rename refused with EPERM (as an append-only or sticky folder refuses it too) has
// the link tried as well, and both errors are told when that fails.
Move move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the name `name` while it and `other` name one file, so that the file keeps a name:
// a name that another process gave another file meanwhile stays. 0 when the name went, or no
// longer names that file; else the errno of the refused removal. The look and the removal are
// two steps: this holds while no other process takes a name of that file away between them
// (under a lock, or where processes leave alone a file of two names that they did not link).
int remove_second_name(const std::filesystem::path& name, const std::filesystem::path& other);

// Removes the temporaries that killed writers left in `dir`, as every write into it does (see
// above): one directory listing, and a lock tried on each temporary found. Nothing is raised;
// what cannot be looked at or removed stays.
void sweep_temporaries(const std::filesystem::path& dir);

// The whole file, or std::nullopt when it does not exist. Other read errors raise.
std::optional<std::string> read_if_exists(const std::filesystem::path& path);

// The whole file; FileNotFoundError when it does not exist, Error on other failures.
std::string read(const std::filesystem::path& path);

}  // namespace velmor::files
