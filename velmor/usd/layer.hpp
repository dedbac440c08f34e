#pragma once
// A .usda layer (OpenUSD's SdfLayer): layer metadata, sublayers and prim specs, read from and
// written to the USD text format exactly as OpenUSD 24 reads and writes it.
//
//   auto layer = usd::Layer::FindOrOpen("/p/car/car.usda");   // nullptr: no file there
//   layer->GetDefaultPrim();  layer->GetSubLayerPaths();
//   auto spec = layer->GetPrimAtPath(usd::Path("/car"));
//   ... edit specs ...
//   layer->Save();                                   // atomic replace; raises on failure
//
//   auto release = usd::Layer::CreateNew("/p/car/releases/2.1.usda");  // nullptr if it exists
//
// One live layer object per file: while any caller holds the layer of a path, FindOrOpen and
// Find of that path (any spelling that names the same absolute path once "." and ".." are
// resolved; symbolic links are not followed) hand back that same object, with whatever edits
// its holders made. A file is read as a stream, never held whole in memory. The registry holds weak references only; once
// the last holder lets go the layer is gone and the next FindOrOpen reads the file again.
// As in OpenUSD, a held layer is handed back without looking at its file, so it may be older
// than the file and is shared with every other holder, in any thread.
//
// A caller that must see the file as it is now, or must not share its layer with other
// threads, opens it detached instead:
//
//   auto layer = usd::Layer::OpenDetached("/p/car/car.usda");   // read now; nullptr: no file
//   auto stage = usd::Stage::Open(layer);                        // its sublayers detached too
//
// A detached layer is a new object read from the file at the call, which no registry holds:
// FindOrOpen and Find never hand it out, so no other caller can edit or reload it under its
// holder, and it holds every save that replaced the file before the call, in this process or
// another. It saves, reloads and exports like any layer. Reading each time costs a parse per
// open instead of a lookup; that is the price of never serving an older file, and what
// readers of twins that other threads and processes write must pay.
//
// Errors: a file that exists but cannot be read, or that is not a valid .usda layer (a binary
// .usdc file included), raises usd::Error naming the file and the line. Save and Export raise
// usd::Error on any failure and leave the old file intact. Method names follow OpenUSD's.
// A Layer is not safe to edit from two threads at once; the registry is.
//
// A layer remembers which file it holds (device, inode, size and modification time, taken
// from the descriptor it read or the file it last saved, which is a new inode each time), so
// Reload can tell when another writer has replaced the file since.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmor/usd/arcs.hpp"
#include "velmor/usd/error.hpp"
#include "velmor/usd/field.hpp"
#include "velmor/usd/path.hpp"
#include "velmor/usd/prim_spec.hpp"
#include "velmor/usd/property_spec.hpp"
#include "velmor/usd/reader.hpp"

namespace velmor::usd {

// Which file a layer's content came from; two stamps differ once the file has been replaced.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = -1, mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  // The layer of that file: the one already held in this process, else read from the file;
  // nullptr when no file exists at the path.
  static std::shared_ptr<Layer> FindOrOpen(const std::string& path);
  // The layer of that file if this process holds it, else nullptr; never reads a file.
  static std::shared_ptr<Layer> Find(const std::string& path);
  // A new empty layer for that path, written at once. Unlike OpenUSD's, it refuses a path at
  // which a file exists (nullptr), so that nothing is ever overwritten; nullptr as well when
  // the file cannot be created or a layer of that path is held.
  static std::shared_ptr<Layer> CreateNew(const std::string& path);
  // Same, and when it answers nullptr, `why_not` says what failed: the layer held, the file
  // there, or the step the system refused with its reason (files::create_exclusive's message).
  static std::shared_ptr<Layer> CreateNew(const std::string& path, std::string& why_not);
  // A layer with no file, not registered; Save is refused, Export works.
  static std::shared_ptr<Layer> CreateAnonymous(const std::string& tag = "");
  // The layer of that file read now into a new object that is never registered (see above);
  // nullptr when no file exists at the path. usd::Error as FindOrOpen raises.
  static std::shared_ptr<Layer> OpenDetached(const std::string& path);

  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  const std::string& GetIdentifier() const { return identifier_; }
  // The absolute path of the layer's file ("" for an anonymous layer).
  const std::string& GetRealPath() const { return real_path_; }
  bool IsAnonymous() const { return real_path_.empty(); }
  // Opened by OpenDetached: held by no registry.
  bool IsDetached() const { return detached_; }
  bool IsDirty() const { return dirty_; }

  // Replaces the content with the layer that `text` describes (usd::Error when it does not
  // read; the content is then unchanged).
  void ImportFromString(const std::string& text);
  std::string ExportToString() const;
  // Writes the layer to `path` (atomically), whatever the file held; raises usd::Error.
  void Export(const std::string& path) const;
  // Writes the layer to its file when it has unsaved edits (or `force`), atomically; raises
  // usd::Error on any failure. Returns true.
  bool Save(bool force = false);
  // Removes every prim spec, sublayer and metadata field.
  void Clear();
  // Reads the file again when it is no longer the one this layer read or last saved, or the
  // layer has unsaved edits (or `force`): the content is replaced in place, so the layer stays
  // the one object of its path, and spec handles taken before no longer belong to it. Returns
  // true when the content was read again. usd::Error when the file is gone or does not read
  // (the content is then unchanged); anonymous layers are refused.
  bool Reload(bool force = false);

  std::string GetDefaultPrim() const;
  void SetDefaultPrim(const std::string& name);
  std::string GetDocumentation() const;
  void SetDocumentation(const std::string& doc);
  std::string GetComment() const;
  void SetComment(const std::string& comment);
  // Layer metadata by data name (see field.hpp).
  const FieldValue* GetInfo(std::string_view key) const;
  void SetInfo(std::string_view key, FieldValue value);
  void ClearInfo(std::string_view key);

  std::vector<std::string> GetSubLayerPaths() const;
  // Replaces the list; offsets of paths that stay are kept.
  void SetSubLayerPaths(const std::vector<std::string>& paths);
  void InsertSubLayerPath(const std::string& path, int index = -1);
  const std::vector<SubLayer>& GetSubLayers() const { return sublayers_; }

  PrimSpecHandle GetPseudoRoot() const { return pseudo_root_; }
  const std::vector<PrimSpecHandle>& GetRootPrims() const;
  // The spec at an absolute path (variant selections included), or nullptr.
  PrimSpecHandle GetPrimAtPath(const Path& path) const;
  PropertySpecHandle GetPropertyAtPath(const Path& path) const;
  AttributeSpecHandle GetAttributeAtPath(const Path& path) const;

 private:
  friend class PrimSpec;
  friend class Stage;
  explicit Layer(std::string real_path);
  static std::shared_ptr<Layer> Make(std::string real_path);
  // The file at `key` read into a new layer, not registered; nullptr when there is none.
  static std::shared_ptr<Layer> Read(const std::string& key);
  void SetContent(LayerContent content);
  // Every change of the sublayer list counts, so that stages can compose their stack again.
  void MarkSubLayersChanged() {
    MarkDirty();
    ++sublayer_changes_;
  }
  // Every change of prims counts, so that what stages composed from it can tell it is stale;
  // a change of properties only leaves the layer to save, since stages read properties from
  // the specs each time.
  void MarkDirty() {
    dirty_ = true;
    ++changes_;
  }
  void MarkPropertiesDirty() { dirty_ = true; }

  std::string identifier_;
  std::string real_path_;
  PrimSpecHandle pseudo_root_;
  std::vector<SubLayer> sublayers_;
  FileStamp stamp_;
  std::uint64_t changes_ = 0;
  std::uint64_t sublayer_changes_ = 0;
  bool dirty_ = false;
  bool detached_ = false;
};

using LayerHandle = std::shared_ptr<Layer>;

}  // namespace velmor::usd
