#pragma once
// Writing layer content as .usda text, byte for byte as OpenUSD 24 writes it: the
// "#usda 1.0" header, layer metadata, prims in authored order, each spec's metadata and each
// prim's properties and the variants of a set in dictionary order, variant sets in authored
// order, four blanks of indentation per level, numbers in shortest round-trip form, and the final newline.
//
//   std::string text = WriteUsda(*layer->GetPseudoRoot(), layer->GetSubLayers());
//
// `size_hint`, the size the text is likely to have (that of the file read, say), is room
// taken at once, so that a large layer is not copied as the text grows.
#include <string>
#include <vector>

#include "velmor/usd/arcs.hpp"
#include "velmor/support/files.hpp"
#include "velmor/usd/prim_spec.hpp"

namespace velmor::usd {

std::string WriteUsda(const PrimSpec& pseudo_root, const std::vector<SubLayer>& sublayers,
                      std::size_t size_hint = 0);

// The same text handed to `sink` in pieces (of about 64 KiB, each ending after a prim), so that
// a large layer is written out without ever being held whole.
void WriteUsda(const PrimSpec& pseudo_root, const std::vector<SubLayer>& sublayers,
               const files::ContentSink& sink);

}  // namespace velmor::usd
