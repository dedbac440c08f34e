// A probe of the USD layer and stage, for tests and for comparing with OpenUSD's answers.
//
//   usda_probe check FILE            exit 0 when FILE reads as a layer, else the error and 1
//   usda_probe roundtrip IN OUT      read IN, write it to OUT as the layer writer writes it
//   usda_probe compose [--source] FILE
//       the composed view of the stage of FILE, one record a line, fields separated by a TAB
//       (the format of tests/usd/conformance/README.md, stacks): the default prim and its
//       documentation, the root layer's sublayers as authored, the layer stack, then every
//       attribute of the default prim that has a value, by name in byte order, with its type,
//       value at the default time and, with --source, where that value comes from; its doc
//       right after it when authored. Exit 1 when there is no default prim. Composition
//       errors (skipped sublayers) go to standard error.
#include <algorithm>
#include <iostream>
#include <string>

#include "velmor/usd/stage.hpp"
#include "velmor/usd/value_text.hpp"

namespace {

using namespace velmor;

int usage() {
  std::cerr << "usage: usda_probe check FILE | roundtrip IN OUT | compose [--source] FILE\n";
  return 2;
}

usd::LayerHandle open_layer(const std::string& path) {
  auto layer = usd::Layer::FindOrOpen(path);
  if (!layer) throw usd::Error("no file at " + path);
  return layer;
}

const char* source_name(usd::ResolveInfoSource source) {
  switch (source) {
    case usd::ResolveInfoSource::Default: return "default";
    case usd::ResolveInfoSource::Fallback: return "fallback";
    case usd::ResolveInfoSource::TimeSamples: return "timeSamples";
    case usd::ResolveInfoSource::None: return "none";
  }
  return "none";
}

std::string quoted(const std::string& text) {
  std::string out;
  usd::AppendQuotedString(out, text, true);
  return out;
}

int compose(const std::string& file, bool with_source) {
  auto stage = usd::Stage::Open(file);
  for (const std::string& error : stage->GetCompositionErrors()) std::cerr << "Warning: " << error << "\n";
  usd::Prim prim = stage->GetDefaultPrim();
  std::cout << "defaultPrim\t" << (prim ? prim.GetPath().GetString() : "<none>") << "\n";
  if (prim && prim.HasAuthoredDocumentation()) std::cout << "primdoc\t" << quoted(prim.GetDocumentation()) << "\n";
  for (const std::string& path : stage->GetRootLayer()->GetSubLayerPaths()) std::cout << "sublayer\t" << path << "\n";
  for (const auto& layer : stage->GetLayerStack()) std::cout << "layer\t" << layer->GetRealPath() << "\n";
  if (!prim) return 1;
  auto attributes = prim.GetAttributes();
  std::sort(attributes.begin(), attributes.end(),
            [](const usd::Attribute& a, const usd::Attribute& b) { return a.GetName() < b.GetName(); });
  for (const usd::Attribute& attr : attributes) {
    if (!attr.HasValue()) continue;
    usd::Value value = attr.Get();
    std::cout << "attr\t" << attr.GetName() << "\t" << attr.GetTypeNameText() << "\t"
              << (value.IsEmpty() ? "<no value at default time>" : usd::ValueToText(value, true));
    if (with_source) std::cout << "\t" << source_name(attr.GetResolveInfoSource());
    std::cout << "\n";
    if (attr.HasAuthoredDocumentation()) {
      std::cout << "doc\t" << attr.GetName() << "\t" << quoted(attr.GetDocumentation()) << "\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  try {
    if (command == "check" && argc == 3) {
      open_layer(argv[2]);
      return 0;
    }
    if (command == "roundtrip" && argc == 4) {
      open_layer(argv[2])->Export(argv[3]);
      return 0;
    }
    if (command == "compose" && argc == 3) return compose(argv[2], false);
    if (command == "compose" && argc == 4 && std::string(argv[2]) == "--source") return compose(argv[3], true);
  } catch (const std::exception& e) {
    std::cerr << "usda_probe: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
