#pragma once
// The MCP server's log: where it lies, its rotation by size before each start, and the end of
// it that a failed start shows.
//
//   rotate_log_file(server_log_file());                  // mcp-server.log -> .1 once it is 20 MiB
//   rotate_log_file("/var/log/x.log", 1 << 20, 5);       // any log; keep backups 1 to 5 only
//   std::string tail = log_tail(server_log_file(), 15);  // its last 15 lines
//
// Rotation: a log of at least `max_bytes` moves to backup 1 ("<path>.1", the newest), backup i
// to i + 1, so the next write starts a new file. With `keep` none no backup is ever deleted;
// with `keep` N, backup N is dropped and backups above N are left alone. A rotation that
// cannot be done ends at its first failing step, the steps before it kept, and says once why
// (the returned text, which a start passes on as lifecycle.hpp says); the writer then
// appends to the log as it is. Cost: one stat per backup up to the first missing one (up to N
// with a cap), one move per backup shifted, and the wait for the folder's turn.
//
// Turns: rotations in one folder take turns, across threads and processes, under flock(2) on
// the folder, and a rotation checks the size again once its turn has come: one that another
// rotation made needless does nothing. The turn is waited for kLogTurnWait at most; processes
// that hold the lock that long, one or several in turn, cost this rotation, which is not done
// and says so, never the start. A rotation is alone when it holds the lock on a file system of
// this host only (judged by the file system's type). One that is not (the lock refused: ENOLCK,
// EBADF, as an NFS client may answer for a folder, a sandbox; or a file system other hosts may
// share, such as NFS, where a folder's lock keeps out no other client) still rotates, with the
// same moves, but removes only names that it has just linked elsewhere itself: it does not
// rotate under a cap (which removes a backup), takes back no second name, and moves no file of
// two names (another rotation's move under way, or one stopped midway), saying why. Rotations
// racing so may leave a file under a second name (one's link overtaken by another's move); each
// later rotation not alone then stops at that file and says so, until one alone takes the name
// back or someone removes it. So no record is lost whether the lock is taken, refused or keeps
// nobody out. Among the hosts that share an NFS folder this rests on each host's view of names
// and link counts, which its client may keep for a few seconds; it holds among the processes
// of one host. It relies on the rotations of one folder being alike in this: a rotation alone
// that takes back a second name trusts that no name moves meanwhile, which one not alone beside
// it (a process of this host refused the lock another holds) does not keep to.
//
// Choices:
// - A backup is present when anything stands under its name, symbolic links followed; a
//   directory moves along the chain like a file, but is not removed as the backup a cap drops.
// - Every move but one is a no-replace move (files::move_without_replacing: the rename that
//   never replaces, else a hard link and the old name's removal, as on NFS): a name that
//   exists, even as a dangling link, ends the rotation, so two processes rotating at once never
//   overwrite a backup the other just moved. The exception: with `keep` 0 or less the log
//   replaces backup 1, since the caller keeps no older backup and the log must still rotate.
// - A name that ends the rotation is told unless another rotation may have put it there (a
//   regular file). A dangling link, or anything that is not a file where a move meets it, stops
//   every rotation until someone removes it, and each says so.
// - Nothing is deleted until a move has gone through: the backup that a cap drops is first
//   moved aside (".<log name>.N.dropped" beside it), and removed once every move is done; a
//   rotation that stops after that puts it back when its place is still free. So a folder that
//   refuses both the rename and the hard link loses no backup.
// - A move leaves each file under one name. Where the hard link stood in for the rename and
//   the source could not be removed (an append-only folder; a sticky one, the log another
//   user's), the link is taken back; where that is refused too, the next rotation alone first
//   takes back each backup that is a second name of the file before it in the chain, and
//   rotates only when it could, and one not alone does not move that file: a file never gains
//   a name from one start to the next.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::server_process {

inline constexpr int64_t kLogRotateBytes = int64_t{20} * 1024 * 1024;
inline constexpr std::chrono::seconds kLogTurnWait{2};

// <platform home>/logs/mcp-server.log, the home read at each call. The settings' log_dir does
// not move it.
std::filesystem::path server_log_file();

// Why the log could not be rotated (or, rotated, what was left undone); std::nullopt when it
// was rotated whole, was not due, or another process's rotation took it first. Waits up to
// kLogTurnWait for the folder's turn. Never raises for the file system.
std::optional<std::string> rotate_log_file(const std::filesystem::path& path, int64_t max_bytes = kLogRotateBytes,
                                           std::optional<int64_t> keep = std::nullopt);

// The last `lines` lines of the file, joined with line feeds (breaks at "\n", "\r\n" and "\r";
// a final break adds no empty line), decoded as UTF-8 with bad bytes replaced. It walks back
// from the end of the file through a buffer of fixed size, then reads those lines once: time
// and memory follow the size of those lines (linearly), not of the file. The empty text when
// the file cannot be read.
std::string log_tail(const std::filesystem::path& path, std::size_t lines);

}  // namespace velmor::server_process
