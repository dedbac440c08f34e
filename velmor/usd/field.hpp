#pragma once
// Metadata fields of layers, prims and properties, and the registry of the fields the layer
// knows (OpenUSD's Sdf fields plus those its standard schema libraries register).
//
//   FieldValue v = usd::Value(std::string("Car"));      // most fields hold a typed value
//   const FieldDef* def = usd::FindField("kind");         // nullptr for fields it does not know
//
// A field the registry does not know is kept as the text the reader saw (Unregistered), so a
// layer written again carries it unchanged, as OpenUSD does with unregistered metadata.
// Fields are stored under their data names, which differ from the .usda keywords in a few
// places: "documentation" (doc), "inheritPaths" (inherits), "variantSelection" (variants),
// "variantSetNames" (variantSets).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/usd/arcs.hpp"
#include "velmor/usd/list_op.hpp"
#include "velmor/usd/path.hpp"
#include "velmor/usd/value.hpp"

namespace velmor::usd {

// A bare word value such as "permission = private" or "displayUnit = mm".
struct Identifier {
  std::string text;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

// The text of a value whose field the registry does not know, as written back.
struct Unregistered {
  std::string text;
  friend bool operator==(const Unregistered&, const Unregistered&) = default;
};

using StringMap = std::map<std::string, std::string>;  // prefix/suffix substitutions, variants
using Relocates = std::vector<std::pair<Path, Path>>;   // in authored order

using FieldValue = std::variant<Value, ListOp<Path>, ListOp<std::string>, ListOp<Reference>,
                                ListOp<Payload>, ListOp<Unregistered>, StringMap, Relocates,
                                Identifier, Unregistered>;

enum class FieldKind {
  Typed,            // a typed value of FieldDef::type (string, token, bool, double, ...)
  Dictionary,       // customData and kin
  TokenListOp,      // apiSchemas
  StringListOp,     // clipSets
  VariantSetNames,  // variantSets: a string list op written without brackets for one name
  PathListOp,       // inherits, specializes
  References,
  Payloads,
  Relocates,
  Substitutions,    // prefixSubstitutions, suffixSubstitutions
  VariantSelection, // variants
  Permission,       // public | private
  DisplayUnit,      // a bare unit name
  SymmetryFunction, // a bare name, possibly empty
};

struct FieldDef {
  std::string_view name;     // the data name
  std::string_view keyword;  // how the .usda format spells it
  FieldKind kind;
  std::optional<ValueTypeName> type;  // for Typed fields
};

// True for the unit names OpenUSD knows for `displayUnit`: lengths (mm, cm, dm, m, km, in, ft,
// yd, mi), angles (deg, rad) and "default".
bool IsDisplayUnit(std::string_view name);

// The known field of that data name, or nullptr.
const FieldDef* FindField(std::string_view name);

// A value authored through the API for the field `key`, checked so that the layer can write
// it and read it back: a known field takes its own kind of value (typed values are cast to
// the field's type), an unknown field a typed value or a dictionary under an identifier key.
// Raises usd::Error otherwise.
FieldValue CheckedField(std::string_view key, FieldValue value);
// The known field that the .usda format spells this way, or nullptr.
const FieldDef* FindFieldByKeyword(std::string_view keyword);

// A spec's metadata, in authored order (the writer sorts them). Most specs have none, so the
// entries live behind a pointer that stays null until the first field; a spec with very many
// fields gets an index, so that reading a hostile file stays linear.
class Fields {
 public:
  using Entry = std::pair<std::string, FieldValue>;

  const FieldValue* Get(std::string_view name) const;
  FieldValue* GetMutable(std::string_view name);
  void Set(std::string_view name, FieldValue value);
  bool Erase(std::string_view name);
  bool Empty() const { return !store_ || store_->entries.empty(); }
  const std::vector<Entry>& Entries() const;

  // The typed value of a field, or nullptr when absent or not a typed value.
  const Value* GetValue(std::string_view name) const;

 private:
  struct Store {
    std::vector<Entry> entries;
    // Once there are many entries; apart, so that the common few cost no empty table.
    std::unique_ptr<KeyedMap<std::string, std::size_t>> index;
  };
  void Reindex();
  std::unique_ptr<Store> store_;
};

}  // namespace velmor::usd
