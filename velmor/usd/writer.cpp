/*
 * Turns a pseudo-root prim tree and its sublayer list into .usda text, built up in one growing
 * string by a single Writer. Write lays down the header, the layer metadata and the root prims.
 * WritePrim and WriteBody then recurse through metadata, properties, child prims and variant sets,
 * each appending at an indentation level. prim_names_ holds the prims currently open, so a prim's
 * relocates can be made relative to it. sorted_fields_ and sorted_properties_ are scratch buffers
 * taken by move and handed back after each use. With a sink, the text goes out after a whole prim
 * once the buffer reaches kPieceSize, and Position still counts what already left.
 */
#include "velmor/usd/writer.hpp"

#include <algorithm>

#include "velmor/usd/dictionary_order.hpp"
#include "velmor/usd/identifier.hpp"
#include "velmor/usd/number_text.hpp"
#include "velmor/usd/value_text.hpp"

namespace velmor::usd {
namespace {

// The order in which the parts of a non-explicit list op are written. Explicit is absent because
// an explicit op is written as its own single line.
constexpr ListOpKind kEditOrder[] = {ListOpKind::Deleted, ListOpKind::Added, ListOpKind::Prepended,
                                     ListOpKind::Appended, ListOpKind::Ordered};

// The keyword, with its trailing space, that opens a list-op line. Explicit gets nothing, so its
// line reads just "name = ...".
const char* op_word(ListOpKind kind) {
  switch (kind) {
    case ListOpKind::Deleted: return "delete ";
    case ListOpKind::Added: return "add ";
    case ListOpKind::Prepended: return "prepend ";
    case ListOpKind::Appended: return "append ";
    case ListOpKind::Ordered: return "reorder ";
    case ListOpKind::Explicit: return "";
  }
  // Reached only if `kind` holds a value that none of the cases names.
  return "";
}

// Text handed to a sink goes out in pieces of about this size, after a whole prim.
constexpr std::size_t kPieceSize = 64 * 1024;

class Writer {
 public:
  // Without a sink, the whole text builds up in out_ and Write returns it.
  Writer() = default;
  // The sink is held by pointer, so it must outlive the Writer.
  explicit Writer(const files::ContentSink& sink) : sink_(&sink) {}

  // Writes the whole layer. The header's metadata is built apart from the rest so that an empty
  // header leaves out the "( )" block entirely.
  std::string Write(const PrimSpec& root, const std::vector<SubLayer>& sublayers, std::size_t size_hint) {
    // With a sink, out_ only needs room for one piece plus slack, since a flush waits for a prim
    // to end past kPieceSize. Otherwise room is size_hint plus a sixteenth, e.g. 160000 reserves
    // 170000.
    out_.reserve(sink_ ? kPieceSize + kPieceSize / 4 : size_hint + size_hint / 16);
    out_ = "#usda 1.0\n";
    // The "#usda" line waits in `saved` while out_ starts empty, so the metadata helpers, which
    // always append to out_, produce the header text alone.
    std::string saved;
    saved.swap(out_);
    WriteMetadataLines(root.GetFields(), 1, &sublayers);
    std::string header;
    header.swap(out_);
    out_.swap(saved);
    if (!header.empty()) {
      out_ += "(\n";
      out_ += header;
      out_ += ")\n";
    }
    // A root-level reorder is written as "reorder rootPrims", after the header block and before
    // the first prim.
    if (Reorders(root.GetNameChildrenOrder())) {
      out_ += "\nreorder rootPrims = ";
      NameList(*root.GetNameChildrenOrder());
      out_ += '\n';
    }
    // Each root prim is preceded by a blank line.
    for (const auto& prim : root.GetNameChildren()) {
      out_ += '\n';
      WritePrim(*prim, 0);
    }
    out_ += '\n';
    // With a sink, the last piece goes out here; because Flush clears out_, the string returned is
    // then empty.
    if (sink_) Flush();
    return std::move(out_);
  }

 private:
  void Indent(int level) { out_.append(static_cast<std::size_t>(level) * 4, ' '); }

  // A reorder statement of fewer than two names orders nothing; OpenUSD leaves it out.
  static bool Reorders(const std::vector<std::string>* names) { return names && names->size() > 1; }

  // Where the text stands, counting what went to the sink.
  std::size_t Position() const { return flushed_ + out_.size(); }
  // Hands everything pending to the sink and counts it in flushed_, so that Position keeps rising
  // across flushes.
  void Flush() {
    (*sink_)(out_);
    flushed_ += out_.size();
    out_.clear();
  }

  // Writes names as quoted strings, e.g. ["a", "b"].
  void NameList(const std::vector<std::string>& names) {
    out_ += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out_ += ", ";
      AppendQuotedString(out_, names[i]);
    }
    out_ += ']';
  }

  // ---- metadata -----------------------------------------------------------------------

  // The comment, then every other field in dictionary order, one per line at `level`. For
  // the layer header the sublayers take their place among the fields as "subLayers", and the
  // layer's relocates come last.
  void WriteMetadataLines(const Fields& fields, int level, const std::vector<SubLayer>* sublayers) {
    // The comment is written first, as a bare quoted line, and takes no part in the sorting; a
    // value without text writes as an empty string.
    if (const Value* comment = fields.GetValue("comment")) {
      Indent(level);
      AppendQuotedString(out_, comment->GetText().value_or(""));
      out_ += '\n';
    }
    // Taking the buffer keeps its capacity. A call that runs while the buffer is taken finds
    // sorted_fields_ empty and starts from nothing.
    auto sorted = std::move(sorted_fields_);  // its room, reused; a nested call makes its own
    sorted.clear();
    for (const auto& [name, value] : fields.Entries()) {
      // For the layer header, relocates are held back to go last. For a prim, they sort among the
      // other fields.
      if (name != "comment" && !(sublayers && name == "relocates")) sorted.emplace_back(name, &value);
    }
    // A null value marks the place where "subLayers" falls in dictionary order.
    if (sublayers && !sublayers->empty()) sorted.emplace_back("subLayers", nullptr);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return DictionaryLess(a.first, b.first); });
    for (const auto& [name, value] : sorted) {
      if (!value) {
        WriteSubLayers(*sublayers, level);
      } else {
        WriteField(name, *value, level);
      }
    }
    // Only the layer header reaches this with relocates still unwritten.
    if (const FieldValue* relocates = fields.Get("relocates"); relocates && sublayers) {
      WriteField("relocates", *relocates, level);
    }
    // The buffer goes back for the next spec. Its entries are string_views and pointers into
    // `fields` and must not be read later.
    sorted_fields_ = std::move(sorted);
  }

  // Any field at all, a lone comment included, makes a spec write a metadata block.
  bool HasMetadata(const Fields& fields) const { return !fields.Empty(); }

  // Each asset path goes on its own line at level + 1, with commas between entries and none after
  // the last.
  void WriteSubLayers(const std::vector<SubLayer>& sublayers, int level) {
    Indent(level);
    out_ += "subLayers = [\n";
    for (std::size_t i = 0; i < sublayers.size(); ++i) {
      Indent(level + 1);
      AppendAssetPath(out_, sublayers[i].asset_path);
      WriteLayerOffset(sublayers[i].layer_offset);
      out_ += i + 1 < sublayers.size() ? ",\n" : "\n";
    }
    Indent(level);
    out_ += "]\n";
  }

  // An identity offset writes nothing. Offset 2.5 with scale 1 gives " (offset = 2.5)". With both
  // set, the two parts are joined by "; ".
  void WriteLayerOffset(const LayerOffset& offset) {
    if (offset.IsIdentity()) return;
    out_ += " (";
    if (offset.offset != 0.0) {
      out_ += "offset = ";
      AppendDouble(out_, offset.offset);
    }
    if (offset.scale != 1.0) {
      if (offset.offset != 0.0) out_ += "; ";
      out_ += "scale = ";
      AppendDouble(out_, offset.scale);
    }
    out_ += ')';
  }

  // A registered field writes under its keyword, and an unknown one under its own name. std::visit
  // then picks the overload below that matches the value's alternative.
  void WriteField(std::string_view name, const FieldValue& value, int level) {
    const FieldDef* def = FindField(name);
    std::string_view keyword = def ? def->keyword : name;
    std::visit([&](const auto& v) { WriteFieldValue(def, keyword, v, level); }, value);
  }

  // `op` is a list-op word such as "prepend ", placed before the keyword.
  void Key(std::string_view keyword, int level, const char* op = "") {
    Indent(level);
    out_ += op;
    out_ += keyword;
    out_ += " = ";
  }

  // A dictionary opens a block, and a bool writes as true or false. Anything else goes through
  // AppendValue.
  void WriteFieldValue(const FieldDef*, std::string_view keyword, const Value& v, int level) {
    Key(keyword, level);
    if (const Dictionary* dict = v.GetDictionary()) {
      WriteDictionary(*dict, level);
    } else if (auto b = v.GetBool()) {
      out_ += *b ? "true" : "false";
    } else {
      AppendValue(out_, v);
    }
    out_ += '\n';
  }

  void WriteFieldValue(const FieldDef*, std::string_view keyword, const Identifier& v, int level) {
    Key(keyword, level);
    out_ += v.text;
    out_ += '\n';
  }

  void WriteFieldValue(const FieldDef*, std::string_view keyword, const Unregistered& v, int level) {
    Key(keyword, level);
    out_ += v.text;
    out_ += '\n';
  }

  // A "variants" map writes as `string set = "selection"` lines with no commas. Any other map
  // writes as "key": "value" entries, with ", " before each newline except the last.
  void WriteFieldValue(const FieldDef*, std::string_view keyword, const StringMap& v, int level) {
    Key(keyword, level);
    out_ += "{\n";
    bool selections = keyword == "variants";
    std::size_t i = 0;
    for (const auto& [key, text] : v) {
      Indent(level + 1);
      if (selections) {
        out_ += "string ";
        KeyText(key, IsValidIdentifier(key));  // a variant set's name, bare as the set itself
        out_ += " = ";
        AppendQuotedString(out_, text);
        out_ += '\n';
      } else {
        AppendQuotedString(out_, key);
        out_ += ": ";
        AppendQuotedString(out_, text);
        out_ += ++i < v.size() ? ", \n" : "\n";
      }
    }
    Indent(level);
    out_ += "}\n";
  }

  // A layer's relocates as authored; a prim's relative to the prim, ordered by the source
  // as written ("../a" before "b"); of one source the first stays.
  void WriteFieldValue(const FieldDef*, std::string_view keyword, const Relocates& authored, int level) {
    // Works on a copy, so the spec itself keeps its authored paths.
    Relocates v = authored;
    // prim_names_ is empty only for the layer header, whose relocates are written unchanged.
    if (!prim_names_.empty()) {
      Path anchor = AnchorPath();
      for (auto& [source, target] : v) {
        // Whether authored as absolute or relative, each path ends up in one relative form, so
        // equal sources compare equal before the deduplication below.
        source = source.MakeAbsolutePath(anchor).MakeRelativePath(anchor);
        target = target.MakeAbsolutePath(anchor).MakeRelativePath(anchor);
      }
      // The stable sort keeps authored order among equal sources, so std::unique keeps the first
      // authored pair of each source.
      std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      v.erase(std::unique(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              v.end());
    }
    Key(keyword, level);
    out_ += "{\n";
    for (std::size_t i = 0; i < v.size(); ++i) {
      Indent(level + 1);
      // Each pair is written as "<source>: <target>".
      out_ += '<' + v[i].first.GetString() + ">: <" + v[i].second.GetString() + '>';
      out_ += i + 1 < v.size() ? ", \n" : "\n";
    }
    Indent(level);
    out_ += "}\n";
  }

  // The prim being written (variant selections left out), against which paths are relative.
  Path AnchorPath() const {
    std::string text;
    for (const std::string* name : prim_names_) text += "/" + *name;
    return Path(text);
  }

  template <class T>
  void WriteFieldValue(const FieldDef* def, std::string_view keyword, const ListOp<T>& op, int level) {
    // Writes one "op keyword = items" line per part.
    auto part = [&](ListOpKind kind) {
      Key(keyword, level, op_word(kind));
      WriteListItems(def, op.Items(kind), level);
      out_ += '\n';
    };
    // An explicit op writes a single line with no op word, and "None" when it is empty.
    if (op.IsExplicit()) {
      part(ListOpKind::Explicit);
      return;
    }
    // Otherwise each non-empty part is written, in kEditOrder.
    for (ListOpKind kind : kEditOrder) {
      if (!op.Items(kind).empty()) part(kind);
    }
  }

  // Names (apiSchemas, variantSets, ...): a bracketed list, or for variantSets one name bare.
  void WriteListItems(const FieldDef* def, const std::vector<std::string>& items, int) {
    if (items.empty()) {
      out_ += "None";
    } else if (items.size() == 1 && def && def->kind == FieldKind::VariantSetNames) {
      AppendQuotedString(out_, items[0]);
    } else {
      NameList(items);
    }
  }

  // Unregistered items are written as their held text, inside brackets.
  void WriteListItems(const FieldDef*, const std::vector<Unregistered>& items, int) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ", ";
      out_ += items[i].text;
    }
    out_ += ']';
  }

  // Paths and arcs: one item inline, several one per line, as is one item of several lines.
  template <class T>
  void WriteListItems(const FieldDef*, const std::vector<T>& items, int level) {
    if (items.empty()) {
      out_ += "None";
      return;
    }
    // A single item stays inline unless it is a reference carrying customData.
    if (items.size() == 1 && !TakesLines(items[0])) {
      ArcItem(items[0], level);
      return;
    }
    // With several items, each goes on its own line at level + 1, and the closing bracket sits at
    // `level`.
    out_ += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      Indent(level + 1);
      ArcItem(items[i], level + 1);
      out_ += i + 1 < items.size() ? ",\n" : "\n";
    }
    Indent(level);
    out_ += ']';
  }

  // A reference's customData is written over several lines.
  static bool TakesLines(const Reference& arc) { return !arc.custom_data.empty(); }
  // Every arc other than Reference always fits on one line.
  template <class T>
  static bool TakesLines(const T&) {
    return false;
  }

  void ArcItem(const Path& path, int) { out_ += '<' + path.GetString() + '>'; }

  template <class Arc>
  void ArcItem(const Arc& arc, int level) {
    if (!arc.asset_path.empty()) AppendAssetPath(out_, arc.asset_path);
    // An internal arc names its prim, "<>" being the layer's default prim.
    if (!arc.prim_path.IsEmpty() || arc.asset_path.empty()) out_ += '<' + arc.prim_path.GetString() + '>';
    // A reference with customData writes its offset, its scale and the dictionary as separate
    // lines in parentheses. It returns early, so the inline offset is skipped.
    if constexpr (std::is_same_v<Arc, Reference>) {
      if (!arc.custom_data.empty()) {
        out_ += " (\n";
        if (arc.layer_offset.offset != 0.0) {
          Indent(level + 1);
          out_ += "offset = ";
          AppendDouble(out_, arc.layer_offset.offset);
          out_ += '\n';
        }
        if (arc.layer_offset.scale != 1.0) {
          Indent(level + 1);
          out_ += "scale = ";
          AppendDouble(out_, arc.layer_offset.scale);
          out_ += '\n';
        }
        Indent(level + 1);
        out_ += "customData = ";
        WriteDictionary(arc.custom_data, level + 1);
        out_ += '\n';
        Indent(level);
        out_ += ')';
        return;
      }
    }
    // Any other arc writes its layer offset inline.
    WriteLayerOffset(arc.layer_offset);
  }

  void KeyText(const std::string& key, bool bare) {
    if (bare) {
      out_ += key;
    } else {
      AppendQuotedString(out_, key);
    }
  }

  // Dictionary keys stay bare only when they are ASCII identifiers, and are quoted otherwise.
  void DictionaryKey(const std::string& key) { KeyText(key, IsAsciiIdentifier(key)); }

  // Each entry is written as "type key = value", and a nested dictionary as "dictionary key =
  // {...}". The closing brace has no newline; the caller adds one.
  void WriteDictionary(const Dictionary& dict, int level) {
    out_ += "{\n";
    for (const auto& [key, value] : dict) {
      Indent(level + 1);
      if (const Dictionary* inner = value.GetDictionary()) {
        out_ += "dictionary ";
        DictionaryKey(key);
        out_ += " = ";
        WriteDictionary(*inner, level + 1);
      } else {
        // An untyped value writes only the separating space before its key.
        if (auto type = value.GetType()) out_ += type->Name();
        out_ += ' ';
        DictionaryKey(key);
        out_ += " = ";
        AppendValue(out_, value);
      }
      out_ += '\n';
    }
    Indent(level);
    out_ += '}';
  }

  // Writes " (\n<lines>)" for a spec that has metadata.
  void MetadataBlock(const Fields& fields, int level) {
    if (!HasMetadata(fields)) return;
    out_ += " (\n";
    WriteMetadataLines(fields, level + 1, nullptr);
    Indent(level);
    out_ += ')';
  }

  // ---- prims --------------------------------------------------------------------------

  static const char* SpecifierWord(Specifier s) {
    switch (s) {
      case Specifier::Def: return "def";
      case Specifier::Over: return "over";
      case Specifier::Class: return "class";
    }
    return "over";
  }

  // The name stays pushed while the prim's body is written, so relocates below it are made
  // relative to this prim.
  void WritePrim(const PrimSpec& prim, int level) {
    prim_names_.push_back(&prim.GetName());
    Indent(level);
    out_ += SpecifierWord(prim.GetSpecifier());
    if (!prim.GetTypeName().empty()) {
      out_ += ' ';
      out_ += prim.GetTypeName();
    }
    out_ += " \"" + prim.GetName() + '"';
    MetadataBlock(prim.GetFields(), level);
    out_ += '\n';
    Indent(level);
    out_ += "{\n";
    WriteBody(prim, level + 1);
    Indent(level);
    out_ += "}\n";
    prim_names_.pop_back();
    // The flush comes only after a closing brace, so a piece always ends on a prim boundary,
    // nested prims included.
    if (sink_ && out_.size() >= kPieceSize) Flush();
  }

  void WriteBody(const PrimSpec& prim, int level) {
    // A blank line precedes a child only if something in this body came before it. Position counts
    // text already flushed, so a flush inside an earlier child does not hide that text.
    std::size_t start = Position();
    if (Reorders(prim.GetPropertyOrder())) {
      Indent(level);
      out_ += "reorder properties = ";
      NameList(*prim.GetPropertyOrder());
      out_ += '\n';
    }
    if (Reorders(prim.GetNameChildrenOrder())) {
      Indent(level);
      out_ += "reorder nameChildren = ";
      NameList(*prim.GetNameChildrenOrder());
      out_ += '\n';
    }
    // The buffer is handed back before any child is written, so child bodies reuse it as well.
    auto properties = std::move(sorted_properties_);  // as for the fields
    properties.clear();
    for (const auto& p : prim.GetProperties()) properties.push_back(p.get());
    // The names of one prim's properties differ, and dictionary order tells any two apart. A
    // layer read from its file holds them in this order already.
    const auto by_name = [](const PropertySpec* a, const PropertySpec* b) { return DictionaryLess(a->GetName(), b->GetName()); };
    // The check skips the sort when properties already arrive in order.
    if (!std::is_sorted(properties.begin(), properties.end(), by_name)) std::sort(properties.begin(), properties.end(), by_name);
    for (const PropertySpec* p : properties) {
      // IsAttribute decides which cast is made.
      if (p->IsAttribute()) {
        WriteAttribute(static_cast<const AttributeSpec&>(*p), level);
      } else {
        WriteRelationship(static_cast<const RelationshipSpec&>(*p), level);
      }
    }
    sorted_properties_ = std::move(properties);
    for (const auto& child : prim.GetNameChildren()) {
      if (Position() > start) out_ += '\n';
      WritePrim(*child, level);
    }
    // Variant sets come after child prims, in authored order.
    for (const VariantSetSpec& set : prim.GetVariantSets()) WriteVariantSet(set, level);
  }

  void WriteVariantSet(const VariantSetSpec& set, int level) {
    Indent(level);
    out_ += "variantSet \"" + set.name + "\" = {\n";
    std::vector<const PrimSpec*> variants;
    for (const auto& v : set.variants) variants.push_back(v.get());
    // Variants are written in dictionary order of their names.
    std::stable_sort(variants.begin(), variants.end(), [](const PrimSpec* a, const PrimSpec* b) {
      return DictionaryLess(a->GetName(), b->GetName());
    });
    for (const PrimSpec* variant : variants) {
      Indent(level + 1);
      out_ += '"' + variant->GetName() + '"';
      MetadataBlock(variant->GetFields(), level + 1);
      out_ += " {\n";
      WriteBody(*variant, level + 2);
      // Puts a blank line before each variant's closing brace.
      out_ += '\n';
      Indent(level + 1);
      out_ += "}\n";
    }
    Indent(level);
    out_ += "}\n";
  }

  // ---- properties ---------------------------------------------------------------------

  void PathTargets(const std::vector<Path>& paths, int level) {
    if (paths.empty()) {
      out_ += "None";
    } else if (paths.size() == 1) {
      out_ += '<' + paths[0].GetString() + '>';
    } else {
      out_ += "[\n";
      for (const Path& p : paths) {
        Indent(level + 1);
        out_ += '<' + p.GetString() + ">,\n";
      }
      Indent(level);
      out_ += ']';
    }
  }

  // An attribute with only samples or connections gets no declaration line; its ".timeSamples" or
  // ".connect" lines stand alone.
  void WriteAttribute(const AttributeSpec& attr, int level) {
    std::string type(attr.GetTypeNameText());
    bool uniform = attr.GetVariability() == Variability::Uniform;
    std::string_view unknown_default = attr.GetUnknownTypeDefaultText();
    const UnknownTypeSamples& unknown_samples = attr.GetUnknownTypeTimeSamples();
    // Samples count whether they are typed values or the stored text of an unknown type.
    bool samples = attr.HasTimeSamples() || !unknown_samples.empty();
    bool declare = attr.IsCustom() || attr.HasDefaultValue() || !unknown_default.empty() ||
                   HasMetadata(attr.GetFields()) || (!samples && !attr.HasConnections());
    if (declare) {
      Indent(level);
      if (attr.IsCustom()) out_ += "custom ";
      if (uniform) out_ += "uniform ";
      out_ += type + ' ' + attr.GetName();
      if (attr.HasDefaultValue()) {
        out_ += " = ";
        AppendValue(out_, attr.GetDefaultValue());
      } else if (!unknown_default.empty()) {
        out_ += " = ";
        out_ += unknown_default;
      }
      MetadataBlock(attr.GetFields(), level);
      out_ += '\n';
    }
    // Typed samples are written first and unknown-type texts after them, each as "time: value,".
    if (samples) {
      Indent(level);
      if (uniform) out_ += "uniform ";
      out_ += type + ' ' + attr.GetName() + ".timeSamples = {\n";
      auto sample = [&](double time) {
        Indent(level + 1);
        AppendDouble(out_, time);
        out_ += ": ";
      };
      for (const auto& [time, value] : attr.GetTimeSamples()) {
        sample(time);
        AppendValue(out_, value);
        out_ += ",\n";
      }
      for (const auto& [time, text] : unknown_samples) {
        sample(time);
        out_ += text;
        out_ += ",\n";
      }
      Indent(level);
      out_ += "}\n";
    }
    // Connections follow the same list-op rules as fields: one explicit line, or one line per
    // non-empty part in kEditOrder.
    if (attr.HasConnections()) {
      const ListOp<Path>& list = attr.GetConnectionPathList();
      auto line = [&](ListOpKind kind) {
        Indent(level);
        out_ += op_word(kind);
        if (uniform) out_ += "uniform ";
        out_ += type + ' ' + attr.GetName() + ".connect = ";
        PathTargets(list.Items(kind), level);
        out_ += '\n';
      };
      if (list.IsExplicit()) {
        line(ListOpKind::Explicit);
      } else {
        for (ListOpKind kind : kEditOrder) {
          if (!list.Items(kind).empty()) line(kind);
        }
      }
    }
  }

  void WriteRelationship(const RelationshipSpec& rel, int level) {
    // Relationships are marked only when varying; uniform writes no word.
    std::string varying = rel.GetVariability() == Variability::Varying ? "varying " : "";
    const ListOp<Path>& targets = rel.GetTargetPathList();
    bool explicit_targets = rel.HasTargets() && targets.IsExplicit();
    // Explicit targets go on the declaration line itself. Edit-style targets get the separate
    // lines below.
    bool declare = rel.IsCustom() || HasMetadata(rel.GetFields()) || !rel.HasTargets() || explicit_targets;
    if (declare) {
      Indent(level);
      if (rel.IsCustom()) out_ += "custom ";
      out_ += varying + "rel " + rel.GetName();
      if (explicit_targets) {
        out_ += " = ";
        PathTargets(targets.Items(ListOpKind::Explicit), level);
      }
      MetadataBlock(rel.GetFields(), level);
      out_ += '\n';
    }
    // Each non-empty part writes its own "op rel name = targets" line.
    if (rel.HasTargets() && !targets.IsExplicit()) {
      for (ListOpKind kind : kEditOrder) {
        if (targets.Items(kind).empty()) continue;
        Indent(level);
        out_ += op_word(kind) + varying + "rel " + rel.GetName() + " = ";
        PathTargets(targets.Items(kind), level);
        out_ += '\n';
      }
    }
    if (const auto& samples = rel.GetTimeSamples()) {
      Indent(level);
      out_ += varying + "rel " + rel.GetName() + ".timeSamples = {\n";
      for (const auto& [time, target] : *samples) {
        Indent(level + 1);
        AppendDouble(out_, time);
        out_ += ": ";
        // A sample with no target writes as None.
        out_ += target ? '<' + target->GetString() + '>' : std::string("None");
        out_ += ",\n";
      }
      Indent(level);
      out_ += "}\n";
    }
    if (const auto& target = rel.GetDefaultTarget()) {
      Indent(level);
      out_ += varying + "rel " + rel.GetName() + ".default = <" + target->GetString() + '>';
      Indent(level);
      out_ += '\n';
    }
  }

  // Null when Write returns the text instead of handing it out in pieces.
  const files::ContentSink* sink_ = nullptr;
  // The number of characters already handed to the sink.
  std::size_t flushed_ = 0;
  std::string out_;
  // The names of the prims currently open, outermost first. The pointers are valid only while
  // those prims are being written.
  std::vector<const std::string*> prim_names_;
  // Room for sorting, kept from one spec to the next.
  std::vector<std::pair<std::string_view, const FieldValue*>> sorted_fields_;
  // Scratch space for ordering one prim's properties.
  std::vector<const PropertySpec*> sorted_properties_;
};

}  // namespace

// Returns the whole text; size_hint only sets how much room is taken up front.
std::string WriteUsda(const PrimSpec& pseudo_root, const std::vector<SubLayer>& sublayers, std::size_t size_hint) {
  return Writer().Write(pseudo_root, sublayers, size_hint);
}

void WriteUsda(const PrimSpec& pseudo_root, const std::vector<SubLayer>& sublayers, const files::ContentSink& sink) {
  // The string Write returns here is empty, since the last flush cleared it.
  Writer(sink).Write(pseudo_root, sublayers, 0);
}

}  // namespace velmor::usd
