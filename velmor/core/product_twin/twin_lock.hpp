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
// The lock is a files::PathLock (support/path_lock.hpp: how reads and writes take turns within
// the process and across processes, and why neither is recursive) keyed by the twin's root file,
// whichever layers a write touches; a write's file lock is ".<root file name>.lock" beside it.
// A write takes it before it reads any layer and holds it to its last save, so each write is a
// whole read-modify-write; a read holds it for the whole read, every layer it looks at
// included. Both read their layers detached (usd::Layer::OpenDetached), never sharing a layer
// object with another thread. When the root file does not exist, a write takes the in-process
// lock only (there is no twin to guard, and the write's own open reports the missing file).
//
// A write waits for the writes of other processes before it for as long as the lock keeps
// changing hands, and gives up once one holder has kept it for the bound (10 s unless
// VELMOR_LOCK_WAIT_SECONDS says otherwise); reads take no file lock and never wait for another
// process, so a freeze, which only reads the twin, never waits for the lock file.
//
// The operations on a twin take it themselves, so none may be called while holding it:
// exclusive in the writes (ensure_canonical_layer_order, write_domain_results, tag_baseline,
// clean_history, the peer imports), shared in the reads (load_product, the history's readers,
// diff_against_benchmark, and outside this module write_run_record's read of the twin,
// range_competitiveness and freeze_release).
#include <filesystem>

#include "velmor/support/path_lock.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

using TwinLock = files::PathLock;

TwinLock lock_twin_shared(const std::filesystem::path& usd_path);
// velmor::Error naming the lock file when it cannot be opened or locked, or when one holder
// keeps it past the bound (support/lock_file_wait.hpp: a stopped or hung writer, or anyone who
// may read the file); the write has then read and written nothing.
TwinLock lock_twin_exclusive(const std::filesystem::path& usd_path);

// The twin's stage with every layer of its stack read from its file now and shared with no one
// (usd::Stage::OpenDetached). For writes, under lock_twin_exclusive: it also clears what killed
// writes left in the twin's folders (temporaries.hpp). usd::Error as usd::Stage::Open raises.
usd::StageHandle open_twin_stage(const std::filesystem::path& usd_path);

}  // namespace velmor::product_twin
