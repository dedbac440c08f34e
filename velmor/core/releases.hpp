#pragma once
// Releases: frozen, named, immutable snapshots of a product twin, read back, diffed and shown.
//
//   #include "velmor/core/releases.hpp"
//   namespace rel = velmor::releases;
//   auto all = rel::list_releases("products/car/car.usda");            // ReleaseRecords, oldest first
//   auto one = rel::read_release("products/car/car.usda", "1.1");      // ReleaseSnapshot or nullopt
//   std::cout << rel::render_release_diff(rel::diff_releases("products/car/car.usda", "1.0", "1.1"));
//
// release_file  where a release lies; the version text sanitised into its file stem
// validation_summary  the one line of KPI results a release carries
// freeze        the release file written: FreezeResult, the git commit, the source path
// reading       listing and reading releases (ReleaseRecord, ReleaseSnapshot)
// diff          two releases compared, composed and per layer (ReleaseDiff, DiffEntry)
// diff_text     the text of a diff that people read
//
// Nothing is kept between calls and no lock of the module's own is taken; hosts call from many
// threads. Nothing is logged: every outcome is returned or raised.
#include "velmor/core/releases/diff.hpp"
#include "velmor/core/releases/diff_text.hpp"
#include "velmor/core/releases/freeze.hpp"
#include "velmor/core/releases/reading.hpp"
#include "velmor/core/releases/release_file.hpp"
#include "velmor/core/releases/validation_summary.hpp"
