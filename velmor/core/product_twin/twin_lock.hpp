#pragma once
// One reader/writer lock per twin, so that no two writers meet and no reader sees half a save,
// whether they run in threads of one host or in separate processes.
//
//   // A write: exclusive from the first open to the last save.
//   product_twin::TwinLock lock = product_twin::lock_twin_exclusive(root);
//   usd::StageHandle stage = product_twin::open_twin_stage(root);   // every layer read now
//   ... edit layers of the stack ...  layer->Save();
//   // (a write that opens one layer alone: usd::Layer::OpenDetached(path))
//
//   // A read: shared for the whole read, every layer it looks at included.
//   product_twin::TwinLock lock = product_twin::lock_twin_shared(root);
//   usd::StageHandle stage = usd::Stage::OpenDetached(root);
//
// The lock is keyed by the root file's absolute path (canonical when it exists), whichever layers
// a write touches. In this process reads and writes take turns (a read waits at most for the save
// under way, a save for the saves before it and the reads already inside, so neither side starves
// the other); a write also holds flock(2) LOCK_EX on ".<root file name>.lock" beside the root
// file (never deleted, so every writer locks the same file) until its last save, waiting for it
// before it holds back this process's reads (so another process's saves never stall them); this
// makes each write a whole read-modify-write against other processes as well. A write must
// therefore read its layers after taking the lock, and reads and writes alike read them detached
// (usd::Layer::OpenDetached), never sharing a layer object with another thread. Readers take no
// file lock (the atomic replace already gives them whole files), so a read-only twin still
// reads. When the root file does not exist, a write takes the in-process lock only (there is no
// twin to guard, and the write's own open reports the missing file). Not recursive: a thread holding a
// twin's lock must not ask for it again, in either mode (a second read lock may wait behind a
// writer that waits for the first). The public operations of this module take it themselves, so
// none of them may be called while holding it.
#include <filesystem>

#include "velmor/support/path_lock.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

using TwinLock = files::PathLock;

TwinLock lock_twin_shared(const std::filesystem::path& usd_path);
// velmor::Error when the lock file cannot be opened or locked.
TwinLock lock_twin_exclusive(const std::filesystem::path& usd_path);

// The twin's stage with every layer of its stack read from its file now and shared with no one
// (usd::Stage::OpenDetached). For writes, under lock_twin_exclusive; usd::Error as
// usd::Stage::Open raises.
usd::StageHandle open_twin_stage(const std::filesystem::path& usd_path);

}  // namespace velmor::product_twin
