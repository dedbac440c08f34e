#pragma once
// Taking in the state of a peer, another holder of the same product twin: its whole layer, or
// its results-history lines.
//
//   product_twin::import_layer_weaker("products/car/car.usda", "ACME Peer#1", usda_text);
//   // layers/imported/ACME_Peer_1.usda holds the text; the root lists it last (weakest): true
//   product_twin::import_history_entries("products/car/car.usda", peer_lines);   // lines added
//
// Layer import: the peer's name becomes a safe file name (letters and numbers of any script,
// "_" and "-" kept, every other character one "_", "peer" for the empty name); its text is
// stored as layers/imported/<safe>.usda beside the root, replacing that file, and
// "layers/imported/<safe>.usda" is appended to the root's sublayer list unless the list holds
// that exact text. The host's own layers therefore win over every value the peer authors.
// True when the file's content (line ends read as "\n") or the sublayer list changed; false,
// with nothing written, when the root file does not exist. Nothing is reordered.
//
// History import: each line not yet held goes, as it is, to the end of resultsHistory of the
// "prototype" layer's spec of the default prim (the root layer of a flat twin); only that
// layer's own lines count as held. A line is identified by its first "run=" field, whole, else
// by its first field (its UTC time); empty lines are skipped, and of lines sharing an identity
// the first held or received wins. Answers the number of lines added; 0, with nothing written,
// when the root does not exist, there is no default prim, the layer holds no spec for it, or
// nothing is new.
//
// Choices made here:
// - Before anything is written, a peer's layer is refused with a ValueError when its text does
//   not read as a USD layer (the reader's message quoted), when its safe name is one of the
//   twin's own layer names (twin, manufacturing, prototype, benchmark, session,
//   design_intent), and when its file belongs to another peer whose name gives the same safe
//   name (both names in the message). Whose a file is, is kept beside it in
//   layers/imported/<safe>.peer (the peer's name as given); a file without one is taken over.
// - Peer files are replaced atomically, like every other file the library writes.
// - A stored peer file that is not UTF-8 is a ValueError before the new text is written.
// - A "prototype" layer that the root lists but whose file is missing is a FileNotFoundError
//   (layout.hpp, layer_to_write); the lines never go to the root layer instead.
// usd::Error passes through (a root that does not read, a failed save); so do file-system
// errors.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::product_twin {

bool import_layer_weaker(const std::filesystem::path& usda_path, const std::string& name, const std::string& usda_text);

std::int64_t import_history_entries(const std::filesystem::path& usda_path, const std::vector<std::string>& raw_entries);

// The file name stem a peer's name gives: "ACME Peer#1" -> "ACME_Peer_1", "../etc" -> "___etc".
std::string peer_safe_name(const std::string& name);

}  // namespace velmor::product_twin
