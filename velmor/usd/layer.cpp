/*
 * Opens, creates, saves and reloads .usda layers, and keeps a process-wide map from normalized
 * absolute path to weak layer pointers so that FindOrOpen, Find and CreateNew hand out one object
 * per path while someone holds it. A read goes from open_regular_file to read_layer_file to
 * Layer::Read: the stream is parsed with ReadUsda and stamped from the same descriptor. Save
 * refreshes that stamp after writing, and Reload compares it with the file now at the path. Every
 * registry lookup, registration, FindOrOpen read and CreateNew write happens under the registry
 * mutex, while OpenDetached never touches the registry.
 */
#include "velmor/usd/layer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <map>
#include <mutex>
#include <optional>

#include "velmor/support/files.hpp"
#include "velmor/usd/reader.hpp"
#include "velmor/usd/writer.hpp"

namespace velmor::usd {
namespace {

namespace fs = std::filesystem;

// The one cache of the USD layer: the layers this process holds, by absolute path. Weak
// references only, so a layer lives exactly as long as some caller holds it.
struct Registry {
  // Every function here that reads or changes `layers` holds this mutex, including find_locked and
  // register_locked, whose callers lock it.
  std::mutex mutex;
  // Keyed by absolute_path's output, so spellings that normalize to the same string share one
  // entry. Expired entries stay until find_locked meets them or register_locked sweeps them.
  std::map<std::string, std::weak_ptr<Layer>> layers;
};

// A function-local static is built on first call, and the language initializes it once even when
// several threads call at the same moment.
Registry& registry() {
  static Registry r;
  return r;
}

// fs::absolute prefixes the current directory and lexically_normal folds "." and "..", so
// "a/../b.usda" run from "/p" becomes "/p/b.usda". Links are not resolved, so two links to one
// file give two keys.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) throw Error("cannot make '" + path + "' absolute: " + ec.message());
  return p.lexically_normal().string();
}

// Caller holds r.mutex. An entry whose layer has expired is erased on the way, and the result is
// nullptr just as if there were no entry.
std::shared_ptr<Layer> find_locked(Registry& r, const std::string& key) {
  auto it = r.layers.find(key);
  if (it == r.layers.end()) return nullptr;
  auto layer = it->second.lock();
  if (!layer) r.layers.erase(it);
  return layer;
}

// Registers a layer, dropping the entries of layers nobody holds any more.
void register_locked(Registry& r, const std::string& key, const std::shared_ptr<Layer>& layer) {
  // The sweep is linear in the map size. It keeps the map bounded by the live layers plus those
  // that expired since the last registration.
  std::erase_if(r.layers, [](const auto& entry) { return entry.second.expired(); });
  // Stores a weak reference, so the registry does not lengthen the layer's life.
  r.layers[key] = layer;
}

// The file opened for reading, or -1 when there is none; `st` describes it. Opened without
// blocking, and checked on the opened descriptor, so that a FIFO, socket or device is refused
// before anything is read: reading it would hang here, under the registry's lock, and with it
// every layer open of the process.
int open_regular_file(const std::string& key, struct stat& st) {
  // O_NONBLOCK keeps open itself from blocking on a FIFO with no writer. O_CLOEXEC keeps the
  // descriptor out of processes started by exec.
  int fd = ::open(key.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or a path component that is not a directory means "no file" (-1). Any other
    // failure, such as permission denied, throws.
    if (errno == ENOENT || errno == ENOTDIR) return -1;
    throw Error("cannot read layer '" + key + "': " + std::strerror(errno));
  }
  // Holds the reason of the first failing check. The checks run in order, so the O_NONBLOCK clear
  // runs only on a regular file.
  const char* refusal = nullptr;
  if (::fstat(fd, &st) != 0) refusal = std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) refusal = "it is a directory";
  else if (!S_ISREG(st.st_mode)) refusal = "it is not a regular file";
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) refusal = std::strerror(errno);
  // The descriptor is closed before throwing, since the caller never receives it.
  if (refusal) {
    ::close(fd);
    throw Error("cannot open layer '" + key + "': " + refusal);
  }
  // The descriptor is back in blocking mode, and `st` was filled by fstat on it.
  return fd;
}

// Modification time folds into nanoseconds: tv_sec 10 with tv_nsec 5 gives 10'000'000'005. A file
// replaced by a rename has a new inode, so its stamp differs even when size and time match.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The stamp of the file now at `path`; an empty stamp when there is none.
FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  // A failed stat gives the default stamp, whose size is -1.
  return ::stat(path.c_str(), &st) == 0 ? stamp_of(st) : FileStamp{};
}

// Parsed content paired with the stamp of the descriptor it was read through.
struct FileRead {
  LayerContent content;
  FileStamp stamp;
};

// The layer in the file at `key`, stamped from the descriptor it is read through, so the stamp
// describes the bytes read even when the file is replaced meanwhile; nullopt when no file is there.
std::optional<FileRead> read_layer_file(const std::string& key) {
  struct stat st {};
  const int fd = open_regular_file(key, st);
  if (fd < 0) return std::nullopt;
  // Because the buffer closes the descriptor when destroyed, every exit closes it, including when
  // ReadUsda throws.
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);  // owns fd
  std::istream in(&file);
  // The stamp comes from `st`, which fstat filled before any byte was read, not from a second stat
  // of the path.
  FileRead read{ReadUsda(in, key), stamp_of(st)};
  // Only badbit counts as a read failure. Reaching end of input sets eofbit and failbit, which is
  // how a whole read ends.
  if (in.bad()) throw Error("cannot read layer '" + key + "': " + std::strerror(errno));
  return read;
}

}  // namespace

// The identifier starts out equal to the real path. CreateAnonymous overwrites it after
// construction.
Layer::Layer(std::string real_path) : identifier_(real_path), real_path_(std::move(real_path)) {}

// The constructor is private, so `new` is used instead of make_shared. The pseudo root is made
// after the shared_ptr exists, because it is handed the layer to refer back to.
std::shared_ptr<Layer> Layer::Make(std::string real_path) {
  std::shared_ptr<Layer> layer(new Layer(std::move(real_path)));
  layer->pseudo_root_ = PrimSpec::MakePseudoRoot(layer);
  return layer;
}

// The result is not registered. SetContent leaves dirty_ false and does not touch the stamp, so
// the stamp is set afterwards.
std::shared_ptr<Layer> Layer::Read(const std::string& key) {
  std::optional<FileRead> read = read_layer_file(key);
  if (!read) return nullptr;
  auto layer = Make(key);
  layer->SetContent(std::move(read->content));
  layer->stamp_ = read->stamp;
  return layer;
}

std::shared_ptr<Layer> Layer::FindOrOpen(const std::string& path) {
  // The path is normalized before locking, so a path error throws without holding the mutex.
  std::string key = absolute_path(path);
  Registry& r = registry();
  // Reading happens under the lock, so two threads opening one file get one layer.
  std::lock_guard<std::mutex> lock(r.mutex);
  if (auto layer = find_locked(r, key)) return layer;
  // If Read throws, lock_guard releases the mutex and nothing is registered. A nullptr result (no
  // file) is not registered either, so a later call tries the file again.
  auto layer = Read(key);
  if (layer) register_locked(r, key, layer);
  return layer;
}

std::shared_ptr<Layer> Layer::OpenDetached(const std::string& path) {
  // Takes no lock and uses no registry, so each call gives a new object, even for a path the
  // registry holds.
  auto layer = Read(absolute_path(path));
  if (layer) layer->detached_ = true;
  return layer;
}

std::shared_ptr<Layer> Layer::Find(const std::string& path) {
  std::string key = absolute_path(path);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return find_locked(r, key);
}

std::shared_ptr<Layer> Layer::CreateNew(const std::string& path) {
  std::string why_not;
  return CreateNew(path, why_not);
}

std::shared_ptr<Layer> Layer::CreateNew(const std::string& path, std::string& why_not) {
  std::string key = absolute_path(path);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A held layer of the path refuses creation even if its file has since been removed.
  if (find_locked(r, key)) {
    why_not = "a layer of '" + key + "' is open in this process";
    return nullptr;
  }
  // The layer is made before writing, so the new file holds exactly what ExportToString gives for
  // an empty layer.
  auto layer = Make(key);
  try {
    // When create_exclusive fails, for example because a file already exists, its message becomes
    // `why_not` and nothing is registered.
    files::create_exclusive(key, layer->ExportToString());
  } catch (const velmor::Error& e) {
    why_not = e.what();
    return nullptr;
  }
  // The stamp is taken by path after the write, because the write went through files:: and not
  // through a descriptor held here.
  layer->stamp_ = stamp_of(key);
  register_locked(r, key, layer);
  return layer;
}

std::shared_ptr<Layer> Layer::CreateAnonymous(const std::string& tag) {
  // The atomic counter gives concurrent callers distinct numbers: the third call with tag "x"
  // gives "anon:3:x". The empty real path makes IsAnonymous true.
  static std::atomic<unsigned long> counter{0};
  auto layer = Make("");
  layer->identifier_ = "anon:" + std::to_string(++counter) + (tag.empty() ? "" : ":" + tag);
  return layer;
}

// Adopts the parsed pseudo root and points its extras back at this layer. Both counters are
// bumped, so stages redo both prims and stack. dirty_ is left to callers: ImportFromString sets
// it, and Read and Reload leave or clear it.
void Layer::SetContent(LayerContent content) {
  pseudo_root_ = std::move(content.pseudo_root);
  pseudo_root_->MutableExtras().layer = weak_from_this();
  sublayers_ = std::move(content.sublayers);
  ++changes_;
  ++sublayer_changes_;
}

void Layer::ImportFromString(const std::string& text) {
  // ReadUsda parses the whole text before SetContent runs, so a parse error leaves the content as
  // it was. MarkDirty follows because the content no longer matches the file.
  SetContent(ReadUsda(text, identifier_));
  MarkDirty();
}

std::string Layer::ExportToString() const {
  // Passes the size of the last file stamped, clamped so an unstamped layer's -1 becomes 0.
  return WriteUsda(*pseudo_root_, sublayers_, static_cast<std::size_t>(std::max<std::int64_t>(stamp_.size, 0)));
}

void Layer::Export(const std::string& path) const {
  try {
    // Writes straight into the sink without building a string. It changes neither stamp nor dirty
    // flag; Save does that.
    files::replace_atomically(path, [this](const files::ContentSink& sink) { WriteUsda(*pseudo_root_, sublayers_, sink); });
  } catch (const velmor::Error& e) {
    throw Error(std::string("cannot export layer: ") + e.what());
  }
}

bool Layer::Save(bool force) {
  if (IsAnonymous()) throw Error("cannot save anonymous layer '" + identifier_ + "': it has no file");
  // A clean layer skips the write unless forced. Every path that returns gives true.
  if (!dirty_ && !force) return true;
  Export(real_path_);
  // Restamped by path after the export, because the atomic replace leaves a new file at that path.
  stamp_ = stamp_of(real_path_);
  dirty_ = false;
  return true;
}

bool Layer::Reload(bool force) {
  if (IsAnonymous()) throw Error("cannot reload anonymous layer '" + identifier_ + "': it has no file");
  // Returns false only when not forced, clean, and the file's stamp is unchanged. A dirty layer is
  // read again even from an unchanged file, so its edits are dropped.
  if (!force && !dirty_ && stamp_ == stamp_of(real_path_)) return false;
  std::optional<FileRead> read = read_layer_file(real_path_);
  // This throw and any from read_layer_file come before SetContent, so the content is unchanged on
  // failure.
  if (!read) throw Error("cannot reload layer '" + real_path_ + "': the file no longer exists");
  SetContent(std::move(read->content));
  stamp_ = read->stamp;
  dirty_ = false;
  return true;
}

void Layer::Clear() {
  // shared_from_this needs the layer to be owned by a shared_ptr, which every factory here
  // ensures. A fresh pseudo root drops the layer metadata too, since GetInfo and SetInfo keep it
  // on the pseudo root.
  pseudo_root_ = PrimSpec::MakePseudoRoot(shared_from_this());
  sublayers_.clear();
  MarkSubLayersChanged();
}

std::string Layer::GetDefaultPrim() const {
  const Value* v = pseudo_root_->GetFields().GetValue("defaultPrim");
  // Empty when the field is absent or its value has no text.
  return v && v->GetText() ? *v->GetText() : "";
}

void Layer::SetDefaultPrim(const std::string& name) { SetInfo("defaultPrim", Value::Token(name)); }
std::string Layer::GetDocumentation() const { return pseudo_root_->GetDocumentation(); }
void Layer::SetDocumentation(const std::string& doc) { pseudo_root_->SetDocumentation(doc); }
std::string Layer::GetComment() const { return pseudo_root_->GetComment(); }
void Layer::SetComment(const std::string& comment) { pseudo_root_->SetComment(comment); }
const FieldValue* Layer::GetInfo(std::string_view key) const { return pseudo_root_->GetInfo(key); }
void Layer::SetInfo(std::string_view key, FieldValue value) { pseudo_root_->SetInfo(key, std::move(value)); }
void Layer::ClearInfo(std::string_view key) { pseudo_root_->ClearInfo(key); }

static void check_sublayer_path(const std::string& path) {
  if (path.find_first_of("\n\r") != std::string::npos) {
    throw Error("a sublayer path cannot hold a line break: '" + path + "'");
  }
}

std::vector<std::string> Layer::GetSubLayerPaths() const {
  std::vector<std::string> paths;
  for (const auto& s : sublayers_) paths.push_back(s.asset_path);
  return paths;
}

void Layer::SetSubLayerPaths(const std::vector<std::string>& paths) {
  std::vector<SubLayer> next;
  // Every path is checked before the list is built, so one bad path leaves the list unchanged.
  for (const auto& path : paths) check_sublayer_path(path);
  for (const auto& path : paths) {
    SubLayer layer{path, {}};
    for (const auto& old : sublayers_) {
      // Offsets carry over from an old entry with the same asset path. When the old list holds
      // that path twice, the last match wins.
      if (old.asset_path == path) layer.layer_offset = old.layer_offset;
    }
    next.push_back(std::move(layer));
  }
  sublayers_ = std::move(next);
  MarkSubLayersChanged();
}

void Layer::InsertSubLayerPath(const std::string& path, int index) {
  check_sublayer_path(path);
  // A negative index or one past the end appends. With 2 sublayers, index 5 inserts at 2 and index
  // 1 inserts before the second.
  std::size_t at = index < 0 || static_cast<std::size_t>(index) > sublayers_.size()
                       ? sublayers_.size()
                       : static_cast<std::size_t>(index);
  sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(at), SubLayer{path, {}});
  MarkSubLayersChanged();
}

const std::vector<PrimSpecHandle>& Layer::GetRootPrims() const { return pseudo_root_->GetNameChildren(); }

PrimSpecHandle Layer::GetPrimAtPath(const Path& path) const {
  // A relative path gives nullptr, and "/" gives the pseudo root.
  if (!path.IsAbsolutePath()) return nullptr;
  if (path.IsAbsoluteRootPath()) return pseudo_root_;
  const std::string& text = path.GetString();
  if (text.find_first_of("{.[") == std::string::npos) {
    // The common case, a plain prim path: walk the names.
    PrimSpecHandle spec = pseudo_root_;
    // Starting at 1 skips the leading '/'. For "/a/b" the first slash is at 2, giving "a"; then
    // start is 3 and no slash follows, so "b" is looked up and the loop ends. A missing child
    // makes spec null and ends the walk.
    std::size_t start = 1;
    while (spec && start <= text.size()) {
      std::size_t slash = text.find('/', start);
      spec = spec->GetChild(std::string_view(text).substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return spec;
  }
  // Property and other non-prim paths give nullptr. Otherwise the parent is resolved by recursion.
  if (!path.IsPrimOrPrimVariantSelectionPath()) return nullptr;
  PrimSpecHandle parent = GetPrimAtPath(path.GetParentPath());
  if (!parent) return nullptr;
  std::string name = path.GetName();
  // A named prim, possibly under a variant selection such as "/A{v=x}B", is looked up as a child
  // of its parent.
  if (!name.empty()) return parent->GetChild(name);
  // A variant selection "/Prim{set=variant}": the variant body.
  std::size_t open = text.rfind('{');
  std::size_t eq = text.find('=', open);
  std::string set = text.substr(open + 1, eq - open - 1);
  std::string variant = text.substr(eq + 1, text.size() - eq - 2);
  for (const auto& s : parent->GetVariantSets()) {
    if (s.name != set) continue;
    for (const auto& v : s.variants) {
      if (v->GetName() == variant) return v;
    }
  }
  return nullptr;
}

PropertySpecHandle Layer::GetPropertyAtPath(const Path& path) const {
  // Only prim property paths qualify. The property is found by name on the spec at the prim part
  // of the path.
  if (!path.IsPrimPropertyPath()) return nullptr;
  PrimSpecHandle prim = GetPrimAtPath(path.GetPrimPath());
  return prim ? prim->GetProperty(path.GetName()) : nullptr;
}

AttributeSpecHandle Layer::GetAttributeAtPath(const Path& path) const {
  auto property = GetPropertyAtPath(path);
  // A property that is not an attribute, such as a relationship, gives nullptr.
  return property && property->IsAttribute() ? std::static_pointer_cast<AttributeSpec>(property) : nullptr;
}

}  // namespace velmor::usd
