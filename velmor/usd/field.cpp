/*
 * Validates and stores metadata fields. A static table of known fields, searched linearly by data
 * name (FindField) or by .usda keyword (FindFieldByKeyword), drives CheckedField, which accepts a
 * value only in the variant alternative that the field's kind expects and casts typed values to
 * the field's type. Fields keeps a spec's entries in authored order in a lazily allocated Store.
 * Once the count reaches kIndexedFields it adds a hash index from name to position, and Set, Erase
 * and Reindex keep that index in step with the entries' positions.
 */
#include "velmor/usd/field.hpp"

#include <algorithm>

#include "velmor/usd/error.hpp"
#include "velmor/usd/identifier.hpp"

namespace velmor::usd {
namespace {

using K = FieldKind;

FieldDef typed(std::string_view name, ValueTypeName type) { return {name, name, K::Typed, type}; }
FieldDef kind_of(std::string_view name, FieldKind kind) { return {name, name, kind, std::nullopt}; }

// Built once on first use as a function-local static, so the FieldDef pointers that FindField and
// FindFieldByKeyword return stay valid for the rest of the program; each name and keyword views a
// string literal.
const std::vector<FieldDef>& registry() {
  namespace T = ValueTypeNames;
  static const std::vector<FieldDef> fields = {
      // Core scene description.
      {"documentation", "doc", K::Typed, T::String},
      typed("comment", T::String),
      typed("active", T::Bool),
      typed("hidden", T::Bool),
      typed("instanceable", T::Bool),
      typed("kind", T::Token),
      typed("displayName", T::String),
      typed("displayGroup", T::String),
      typed("displayGroupOrder", T::StringArray),
      typed("symmetricPeer", T::String),
      typed("prefix", T::String),
      typed("suffix", T::String),
      typed("allowedTokens", T::TokenArray),
      typed("colorSpace", T::Token),
      typed("noLoadHint", T::Bool),
      kind_of("customData", K::Dictionary),
      kind_of("assetInfo", K::Dictionary),
      kind_of("symmetryArguments", K::Dictionary),
      kind_of("permission", K::Permission),
      kind_of("symmetryFunction", K::SymmetryFunction),
      kind_of("displayUnit", K::DisplayUnit),
      kind_of("prefixSubstitutions", K::Substitutions),
      kind_of("suffixSubstitutions", K::Substitutions),
      {"inheritPaths", "inherits", K::PathListOp, std::nullopt},
      kind_of("specializes", K::PathListOp),
      kind_of("references", K::References),
      kind_of("payload", K::Payloads),
      {"variantSelection", "variants", K::VariantSelection, std::nullopt},
      {"variantSetNames", "variantSets", K::VariantSetNames, std::nullopt},
      kind_of("relocates", K::Relocates),
      // Layer metadata.
      typed("defaultPrim", T::Token),
      typed("startTimeCode", T::Double),
      typed("endTimeCode", T::Double),
      typed("startFrame", T::Double),
      typed("endFrame", T::Double),
      typed("framesPerSecond", T::Double),
      typed("timeCodesPerSecond", T::Double),
      typed("framePrecision", T::Int),
      typed("owner", T::String),
      typed("sessionOwner", T::String),
      typed("hasOwnedSubLayers", T::Bool),
      typed("colorConfiguration", T::Asset),
      typed("colorManagementSystem", T::Token),
      kind_of("customLayerData", K::Dictionary),
      kind_of("expressionVariables", K::Dictionary),
      // Fields registered by the standard schema libraries.
      kind_of("apiSchemas", K::TokenListOp),
      kind_of("clips", K::Dictionary),
      kind_of("clipSets", K::StringListOp),
      kind_of("fallbackPrimTypes", K::Dictionary),
      kind_of("sdrMetadata", K::Dictionary),
      typed("upAxis", T::Token),
      typed("metersPerUnit", T::Double),
      typed("kilogramsPerUnit", T::Double),
      typed("elementSize", T::Int),
      typed("interpolation", T::Token),
      typed("unauthoredValuesIndex", T::Int),
      typed("connectability", T::Token),
      typed("renderType", T::Token),
      typed("outputName", T::Token),
      typed("bindMaterialAs", T::Token),
      typed("weight", T::Double),
      typed("renderSettingsPrimPath", T::String),
  };
  return fields;
}

}  // namespace

bool IsDisplayUnit(std::string_view name) {
  static constexpr std::string_view kUnits[] = {"mm", "cm", "dm",  "m",   "km",     "in", "ft",
                                                "yd", "mi", "deg", "rad", "default"};
  return std::find(std::begin(kUnits), std::end(kUnits), name) != std::end(kUnits);
}

// A linear scan of the whole table; the first match wins.
const FieldDef* FindField(std::string_view name) {
  for (const FieldDef& def : registry()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

namespace {

// Dictionaries hold typed values and dictionaries only: no blocks, nothing empty.
bool writable_dictionary(const Dictionary& dict) {
  // Recurses into nested dictionaries; a leaf passes only when GetType() has a type.
  for (const auto& [key, value] : dict) {
    const Dictionary* inner = value.GetDictionary();
    if (inner ? !writable_dictionary(*inner) : !value.GetType()) return false;
  }
  return true;
}

bool writable_value(const Value& value) {
  const Dictionary* dict = value.GetDictionary();
  return dict ? writable_dictionary(*dict) : value.GetType().has_value();
}

template <class T>
bool holds(const FieldValue& value) {
  return std::holds_alternative<T>(value);
}

// Every item names an asset or a prim: an item with neither would be written as "@@", which
// does not read back.
template <class Arc>
bool readable_arcs(const FieldValue& value) {
  const auto* list = std::get_if<ListOp<Arc>>(&value);
  if (!list) return false;
  for (ListOpKind kind : {ListOpKind::Explicit, ListOpKind::Deleted, ListOpKind::Added, ListOpKind::Prepended,
                          ListOpKind::Appended, ListOpKind::Ordered}) {
    for (const Arc& arc : list->Items(kind)) {
      if (arc.asset_path.empty() && arc.prim_path.IsEmpty()) return false;
    }
  }
  return true;
}

}  // namespace

FieldValue CheckedField(std::string_view key, FieldValue value) {
  auto refuse = [&](const std::string& why) -> Error {
    return Error("metadata '" + std::string(key) + "' " + why);
  };
  // An unknown key takes only the Value alternative; list ops, maps and identifiers are kept for
  // the known fields whose kinds name them.
  const FieldDef* def = FindField(key);
  if (!def) {
    if (!IsValidIdentifier(key)) throw refuse("is not a valid metadata name");
    const Value* v = std::get_if<Value>(&value);
    if (!v || !writable_value(*v)) throw refuse("takes a typed value or a dictionary");
    return value;
  }
  bool ok = false;
  switch (def->kind) {
    // The only kind whose result can differ from its input: a double 1.0 authored for
    // "framePrecision" comes back as whatever CastTo yields for Int, and any failure is left to
    // CastTo.
    case FieldKind::Typed: {
      const Value* v = std::get_if<Value>(&value);
      if (!v) throw refuse("takes a value of type '" + std::string(def->type->Name()) + "'");
      return v->CastTo(*def->type);
    }
    // A Value holding something other than a dictionary is refused here, even though an unknown
    // field would accept it.
    case FieldKind::Dictionary: {
      const Value* v = std::get_if<Value>(&value);
      ok = v && v->GetDictionary() && writable_value(*v);
      break;
    }
    // Token, string and variant-set-name list ops share one C++ alternative, so nothing here tells
    // them apart.
    case FieldKind::TokenListOp: case FieldKind::StringListOp: case FieldKind::VariantSetNames:
      ok = holds<ListOp<std::string>>(value);
      break;
    case FieldKind::PathListOp: ok = holds<ListOp<Path>>(value); break;
    case FieldKind::Relocates: ok = holds<Relocates>(value); break;
    case FieldKind::Substitutions: case FieldKind::VariantSelection: ok = holds<StringMap>(value); break;
    case FieldKind::Permission: {
      const Identifier* id = std::get_if<Identifier>(&value);
      ok = id && (id->text == "public" || id->text == "private");
      break;
    }
    case FieldKind::DisplayUnit: {
      const Identifier* id = std::get_if<Identifier>(&value);
      ok = id && IsDisplayUnit(id->text);
      break;
    }
    case FieldKind::SymmetryFunction: {
      const Identifier* id = std::get_if<Identifier>(&value);
      // An empty name is accepted, as the bare symmetryFunction value may be empty.
      ok = id && (id->text.empty() || IsValidIdentifier(id->text));
      break;
    }
    case FieldKind::References: ok = readable_arcs<Reference>(value); break;
    case FieldKind::Payloads: ok = readable_arcs<Payload>(value); break;
  }
  if (!ok) throw refuse("does not take a value of this kind");
  return value;
}

const FieldDef* FindFieldByKeyword(std::string_view keyword) {
  for (const FieldDef& def : registry()) {
    if (def.keyword == keyword) return &def;
  }
  return nullptr;
}

// Below this count Get scans the entries. The sixteenth Set builds an index of positions 0 to 15,
// and the seventeenth adds position 16 directly.
constexpr std::size_t kIndexedFields = 16;

// Returns a static empty vector when no field was ever set, so callers can iterate without
// checking store_.
const std::vector<Fields::Entry>& Fields::Entries() const {
  static const std::vector<Entry> none;
  return store_ ? store_->entries : none;
}

const FieldValue* Fields::Get(std::string_view name) const {
  if (!store_) return nullptr;
  if (store_->index) {
    auto it = store_->index->find(std::string(name));
    return it == store_->index->end() ? nullptr : &store_->entries[it->second].second;
  }
  for (const auto& [key, value] : store_->entries) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Drops the index and rebuilds it from scratch, or leaves it absent when fewer than kIndexedFields
// entries remain; store_ must already be allocated.
void Fields::Reindex() {
  store_->index.reset();
  if (store_->entries.size() < kIndexedFields) return;
  store_->index = std::make_unique<KeyedMap<std::string, std::size_t>>();
  for (std::size_t i = 0; i < store_->entries.size(); ++i) store_->index->emplace(store_->entries[i].first, i);
}

FieldValue* Fields::GetMutable(std::string_view name) {
  return const_cast<FieldValue*>(static_cast<const Fields*>(this)->Get(name));
}

void Fields::Set(std::string_view name, FieldValue value) {
  // Overwriting keeps the field at its original place in authored order and leaves any index
  // valid.
  if (FieldValue* existing = GetMutable(name)) {
    *existing = std::move(value);
    return;
  }
  if (!store_) store_ = std::make_unique<Store>();
  store_->entries.emplace_back(std::string(name), std::move(value));
  // At exactly the threshold the whole index is built; after that only the new entry needs adding.
  if (store_->entries.size() == kIndexedFields) {
    Reindex();
  } else if (store_->entries.size() > kIndexedFields) {
    store_->index->emplace(store_->entries.back().first, store_->entries.size() - 1);
  }
}

bool Fields::Erase(std::string_view name) {
  if (!store_) return false;
  auto it = std::find_if(store_->entries.begin(), store_->entries.end(),
                         [&](const auto& entry) { return entry.first == name; });
  if (it == store_->entries.end()) return false;
  // Erasing shifts every later entry down one place: removing position 3 of 20 would leave
  // positions 4 to 19 stored one too high, so the whole index is rebuilt instead of dropping one
  // key.
  store_->entries.erase(it);
  Reindex();
  return true;
}

// A field holding a list op, map, identifier or unregistered text yields nullptr here, just as an
// absent one does.
const Value* Fields::GetValue(std::string_view name) const {
  const FieldValue* field = Get(name);
  return field ? std::get_if<Value>(field) : nullptr;
}

}  // namespace velmor::usd
