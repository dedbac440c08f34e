#pragma once
// The hidden temporaries that killed writes of a twin left behind, cleared at the twin's next
// write whichever file that write is of.
//
//   product_twin::sweep_twin_temporaries(*stage->GetRootLayer());   // by every write of the twin
//
// A write leaves its temporary beside the file it writes (files::replace_atomically,
// files::PendingFile), and files' own sweep clears only the folder a later write goes to; a
// save killed in layers/ would otherwise wait for the next save of a layer there. The twin's
// folders: the root file's, the folder of each sublayer the root lists (relative paths joined
// to the root file's folder), and the releases folder beside the root file with its links
// resolved (releases::releases_dir). Each is swept as files::sweep_temporaries sweeps: only
// temporaries that no live writer holds go, on NFS too but for those files.hpp names. The
// simulation runs' folders are left out: one per run, their listing would cost a write as many
// listings as the twin has runs.
//
// Cost: one directory listing per distinct folder (a few), and a lock tried on each temporary
// found. Nothing is raised: a folder that is missing or cannot be listed is passed over.
#include <filesystem>
#include <vector>

#include "velmor/usd/layer.hpp"

namespace velmor::product_twin {

// The folders above for the twin whose root layer this is, each once, in that order.
std::vector<std::filesystem::path> twin_folders(const usd::Layer& root);

void sweep_twin_temporaries(const usd::Layer& root);

}  // namespace velmor::product_twin
