/*
 * Reads a .usda text layer into LayerContent, which holds a pseudo-root prim spec tree and the
 * sublayer list. ReadUsda checks the "#usda 1.0" cookie line and hands the rest to Reader. Reader
 * is a recursive-descent parser over Lexer tokens, with one token of lookahead in tok_, and it
 * fills PrimSpec, AttributeSpec and RelationshipSpec members directly through friend access.
 * Errors are thrown as ParseFailure carrying a line, and read_body turns them into usd::Error
 * prefixed with the source name. Reader keeps its state across the whole parse: a stack of prim
 * names for anchoring relative paths, spare vectors reused between prim bodies, variant set
 * bookkeeping keyed by prim address, and a depth count.
 */
#include "velmor/usd/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/usd/error.hpp"
#include "velmor/usd/identifier.hpp"
#include "velmor/usd/lexer.hpp"
#include "velmor/usd/number_text.hpp"
#include "velmor/usd/path_expression.hpp"
#include "velmor/usd/value_text.hpp"

namespace velmor::usd {
namespace {

// DepthGuard counts nested prims, variant sets, dictionaries and generic text brackets; the 257th
// level fails instead of recursing further. Value tuples are not counted because their depth is
// fixed by the type.
constexpr int kMaxDepth = 256;

// Carries only a line and a message; read_body adds the source name when it converts the failure
// to usd::Error.
struct ParseFailure {
  int line;
  std::string message;
};

// Lowercases ASCII letters only; it is used so that bool words such as "TRUE" or "Off" match.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only identifier tokens name list ops, and "reorder" maps to ListOpKind::Ordered.
std::optional<ListOpKind> list_op_kind(const Token& t) {
  if (t.kind != TokenKind::Identifier) return std::nullopt;
  if (t.text == "add") return ListOpKind::Added;
  if (t.text == "delete") return ListOpKind::Deleted;
  if (t.text == "prepend") return ListOpKind::Prepended;
  if (t.text == "append") return ListOpKind::Appended;
  if (t.text == "reorder") return ListOpKind::Ordered;
  return std::nullopt;
}

std::optional<Specifier> specifier_of(const Token& t) {
  if (t.IsWord("def")) return Specifier::Def;
  if (t.IsWord("over")) return Specifier::Over;
  if (t.IsWord("class")) return Specifier::Class;
  return std::nullopt;
}

std::string type_description(ValueTypeName type) { return std::string(type.Name()); }

}  // namespace

// Recursive descent over the token stream; builds specs directly (it is their friend).
class Reader {
 public:
  Reader(std::string_view body, int first_line) : lex_(body, first_line) {}
  Reader(std::istream& body, int first_line) : lex_(body, first_line) {}

  // The pseudo-root is made before any token is read, so that a layer metadata block has fields_
  // to fill.
  LayerContent Read() {
    content_.pseudo_root = PrimSpec::Make(PrimSpec::Kind::PseudoRoot, "");
    Advance();
    SkipNewlines();
    // Layer metadata is only recognised before the first statement, after leading newlines are
    // skipped.
    if (tok_.Is('(')) {
      ParseMetadataBlock(*content_.pseudo_root, Scope::Layer);
      RequireSeparatorOrEnd();
    }
    while (true) {
      SkipSeparators();
      if (tok_.kind == TokenKind::End) break;
      if (specifier_of(tok_)) {
        ParsePrim(content_.pseudo_root);
        // ParsePrim consumes the closing '}', so a prim that ends the file needs no separator
        // after it.
        if (tok_.kind != TokenKind::End) RequireSeparatorOrEnd();
      } else if (tok_.IsWord("reorder")) {
        Advance();
        ExpectWord("rootPrims");
        Expect('=');
        // The root prim order is stored on the pseudo-root in the same slot that `reorder
        // nameChildren` uses for other prims.
        content_.pseudo_root->MutableExtras().name_children_order = ParseNameList();
        RequireSeparatorOrEnd();
      } else {
        SyntaxError();
      }
    }
    return std::move(content_);
  }

 private:
  enum class Scope { Layer, Prim, Property };

  // ---- token stream -------------------------------------------------------------------

  void Advance() { lex_.Next(tok_); }

  // Appends where the error was met. For example, an identifier token whose raw text is foo gives
  // "syntax error at 'foo'", a newline token gives "... at end of line", and the end token gives
  // "... at end of file".
  [[noreturn]] void Fail(const Token& at, const std::string& message) {
    std::string where;
    if (at.kind == TokenKind::End) {
      where = " at end of file";
    } else if (at.kind == TokenKind::Newline) {
      where = " at end of line";
    } else {
      where = " at '" + std::string(at.raw) + "'";
    }
    throw ParseFailure{at.line, message + where};
  }
  [[noreturn]] void SyntaxError() { Fail(tok_, "syntax error"); }

  void Expect(char c) {
    if (!tok_.Is(c)) SyntaxError();
    Advance();
  }
  void ExpectWord(std::string_view word) {
    if (!tok_.IsWord(word)) SyntaxError();
    Advance();
  }
  void SkipNewlines() {
    while (tok_.kind == TokenKind::Newline) Advance();
  }
  // Statement separators: newlines and semicolons. True when there was at least one.
  bool SkipSeparators() {
    bool any = false;
    while (tok_.kind == TokenKind::Newline || tok_.Is(';')) {
      Advance();
      any = true;
    }
    return any;
  }
  // A statement must end in a newline or ';' unless the file ends right there.
  void RequireSeparatorOrEnd() {
    if (tok_.kind == TokenKind::End) return;
    if (!SkipSeparators()) SyntaxError();
  }
  // After an item of a bracketed list: "," then newlines, or newlines before the closing
  // bracket. Returns false when the list ends here.
  bool ListSeparator(char close) {
    // Allows a trailing comma: in "[a, b,\n]" the ',' and newline are skipped, ']' follows, and
    // the list ends. In "[a\n b]", after the newline b is not ']', which is a syntax error.
    if (tok_.Is(',')) {
      Advance();
      SkipNewlines();
      return !tok_.Is(close);
    }
    SkipNewlines();
    if (!tok_.Is(close)) SyntaxError();
    return false;
  }

  // RAII counter; the destructor undoes the increment on every way out of a scope, including a
  // throw from the guarded body.
  struct DepthGuard {
    Reader& r;
    DepthGuard(Reader& reader, const Token& at) : r(reader) {
      if (++r.depth_ > kMaxDepth) r.Fail(at, "nesting too deep");
    }
    ~DepthGuard() { --r.depth_; }
  };

  std::string Word() {
    if (tok_.kind != TokenKind::Identifier) SyntaxError();
    std::string text = tok_.text;
    Advance();
    return text;
  }

  // ---- prims --------------------------------------------------------------------------

  // The path of the prim being read (without variant selections), against which relative
  // paths are anchored; built only when a relative path needs it.
  Path AnchorPath() const {
    std::string text;
    for (const std::string* name : prim_names_) text += "/" + *name;
    return text.empty() ? Path::AbsoluteRoot() : Path(text);
  }

  // Each prim counts one nesting level against kMaxDepth.
  void ParsePrim(const PrimSpecHandle& parent) {
    DepthGuard guard(*this, tok_);
    Specifier specifier = *specifier_of(tok_);
    Advance();
    std::string type_name;
    if (tok_.kind == TokenKind::Identifier) {
      type_name = Word();
      // A dotted type name is joined from identifiers, so "A.B" becomes the type text "A.B".
      while (tok_.Is('.')) {
        Advance();
        type_name += "." + Word();
      }
    }
    if (tok_.kind != TokenKind::String) SyntaxError();
    Token name_token = tok_;
    const std::string& name = name_token.text;
    // The name is checked and looked up among the parent's children before the spec is made, and
    // any failure points at the name token.
    if (!IsValidIdentifier(name)) Fail(name_token, "'" + name + "' is not a valid prim name");
    if (parent->GetChild(name)) Fail(name_token, "Duplicate prim '" + name + "'");
    PrimSpecHandle prim = PrimSpec::Make(PrimSpec::Kind::Prim, name);
    prim->specifier_ = specifier;
    prim->SetTypeNameChecked(type_name);
    // The prim joins its parent before its body is read, so children keep their authored order and
    // a later sibling of the same name is caught as a duplicate.
    parent->AppendChild(prim);
    Advance();
    // The name is pushed before the metadata block so that relative paths in the prim's metadata
    // are anchored at this prim.
    prim_names_.push_back(&prim->name_);
    SkipNewlines();
    if (tok_.Is('(')) ParseMetadataBlock(*prim, Scope::Prim);
    SkipNewlines();
    Expect('{');
    ParsePrimBody(prim);
    prim_names_.pop_back();
  }

  // A vector with room to grow in, from `spares` when there is one.
  template <class T>
  static std::vector<T> TakeSpare(std::vector<std::vector<T>>& spares) {
    if (spares.empty()) return {};
    std::vector<T> items = std::move(spares.back());
    spares.pop_back();
    return items;
  }

  // Leaves `items` holding exactly its elements, and its room among the spares.
  template <class T>
  static void KeepExact(std::vector<T>& items, std::vector<std::vector<T>>& spares) {
    std::vector<T> exact(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    items.clear();
    spares.push_back(std::move(items));
    items = std::move(exact);
  }

  // The contents after '{' up to and including the closing '}'. Properties and children
  // gather in vectors the reader reuses; the prim entry keeps them in one exact block each.
  void ParsePrimBody(const PrimSpecHandle& prim) {
    // Each nested body takes its own spare and returns it in KeepExact, so vectors circulate
    // between sibling prims instead of being reallocated for each one.
    prim->properties_ = TakeSpare(property_spares_);
    prim->children_ = TakeSpare(child_spares_);
    SkipSeparators();
    while (!tok_.Is('}')) {
      // Prims and variant sets may be followed directly by '}', but a property must still be
      // followed by a newline or ';'. A property followed by '}' on its line does not break at 718
      // and fails at 719.
      bool needs_separator = true;
      if (specifier_of(tok_)) {
        ParsePrim(prim);
        needs_separator = false;
      } else if (tok_.IsWord("variantSet")) {
        ParseVariantSet(prim);
        needs_separator = false;
      } else if (tok_.IsWord("reorder")) {
        Advance();
        // Only these two words make a reorder statement; any other word after "reorder" is read as
        // a property with the Ordered list op.
        if (tok_.IsWord("nameChildren") || tok_.IsWord("properties")) {
          bool children = tok_.text == "nameChildren";
          Advance();
          Expect('=');
          auto names = ParseNameList();
          auto& extras = prim->MutableExtras();
          (children ? extras.name_children_order : extras.property_order) = std::move(names);
        } else {
          ParseProperty(prim, ListOpKind::Ordered);
        }
      } else if (auto op = list_op_kind(tok_)) {
        Advance();
        ParseProperty(prim, *op);
      } else {
        ParseProperty(prim, std::nullopt);
      }
      if (tok_.Is('}') && !needs_separator) break;
      if (!SkipSeparators() && (needs_separator || !tok_.Is('}'))) SyntaxError();
    }
    // The prim keeps exactly sized lists, and the grown buffers go back to be reused.
    KeepExact(prim->properties_, property_spares_);
    KeepExact(prim->children_, child_spares_);
    // Consumes the closing '}'.
    Advance();
  }

  void ParseVariantSet(const PrimSpecHandle& prim) {
    // Each variant set block counts one nesting level, and each variant body inside it adds
    // another through ParsePrimBody's children.
    DepthGuard guard(*this, tok_);
    Advance();
    if (tok_.kind != TokenKind::String) SyntaxError();
    std::string set_name = tok_.text;
    if (!IsValidIdentifier(set_name)) Fail(tok_, "'" + set_name + "' is not a valid variant set name");
    Advance();
    Expect('=');
    SkipNewlines();
    Expect('{');
    SkipNewlines();
    auto& sets = prim->MutableExtras().variant_sets;
    // The key combines the prim's address with the set name, so a second `variantSet "x"` block on
    // the same prim adds to the first set rather than creating another. Every prim stays alive in
    // content_ for the whole read, so its address is not reused while the key is in use.
    std::string set_key = std::to_string(reinterpret_cast<std::uintptr_t>(prim.get())) + '\n' + set_name;
    auto [known, added] = variant_set_index_.emplace(set_key, sets.size());
    if (added) sets.push_back({set_name, {}});
    std::size_t set_index = known->second;
    while (!tok_.Is('}')) {
      if (tok_.kind != TokenKind::String) SyntaxError();
      std::string name = tok_.text;
      if (!IsValidVariantName(name)) Fail(tok_, "\"" + name + "\" is not a valid variant name");
      auto& variants = prim->extras_->variant_sets[set_index].variants;
      // The duplicate check spans merged blocks, because the variant key extends the set key: a
      // variant repeated in a later block of the same set fails here.
      if (!variant_names_.insert(set_key + '\n' + name).second) Fail(tok_, "Duplicate variant '" + name + "'");
      PrimSpecHandle body = PrimSpec::Make(PrimSpec::Kind::Variant, name);
      body->MutableExtras().variant_set = set_name;
      // The body points back at its prim, but it is held only in the variant set, not among the
      // prim's name children.
      body->parent_ = prim.get();
      variants.push_back(body);
      Advance();
      // A variant name may carry a metadata block before its '{'.
      if (tok_.Is('(')) ParseMetadataBlock(*body, Scope::Prim);
      SkipNewlines();
      Expect('{');
      ParsePrimBody(body);
      SkipNewlines();
    }
    Advance();
  }

  // Accepts either a single string or a bracketed list of strings; "[]" gives an empty list, and
  // repeated names are kept.
  std::vector<std::string> ParseNameList() {
    std::vector<std::string> names;
    if (tok_.kind == TokenKind::String) {
      names.push_back(tok_.text);
      Advance();
      return names;
    }
    Expect('[');
    SkipNewlines();
    if (tok_.Is(']')) {
      Advance();
      return names;
    }
    do {
      if (tok_.kind != TokenKind::String) SyntaxError();
      names.push_back(tok_.text);
      Advance();
    } while (ListSeparator(']'));
    Advance();
    return names;
  }

  // ---- properties ---------------------------------------------------------------------

  void ParseProperty(const PrimSpecHandle& prim, std::optional<ListOpKind> op) {
    // "custom" must come before the variability word, and "config" counts as uniform.
    bool custom = false;
    std::optional<Variability> variability;
    if (tok_.IsWord("custom")) {
      custom = true;
      Advance();
    }
    if (tok_.IsWord("uniform") || tok_.IsWord("config")) {
      variability = Variability::Uniform;
      Advance();
    } else if (tok_.IsWord("varying")) {
      variability = Variability::Varying;
      Advance();
    }
    if (tok_.IsWord("rel")) {
      Advance();
      // With no variability word, a relationship defaults to uniform and an attribute to varying.
      ParseRelationship(prim, op, custom, variability.value_or(Variability::Uniform));
    } else {
      ParseAttribute(prim, op, custom, variability.value_or(Variability::Varying));
    }
  }

  std::string PropertyName() {
    if (tok_.kind != TokenKind::Identifier) SyntaxError();
    // The name is checked before Word consumes it, so the error points at the name itself.
    if (!IsValidNamespacedIdentifier(tok_.text)) {
      Fail(tok_, "'" + tok_.text + "' is not a valid property name");
    }
    return Word();
  }

  // The attribute of that name, created or checked against this declaration.
  std::shared_ptr<AttributeSpec> DeclareAttribute(const PrimSpecHandle& prim, const std::string& name,
                                                  const std::string& type_text, bool custom,
                                                  Variability variability) {
    // The same attribute may be declared in several statements, such as a default and a
    // .timeSamples. A later declaration must repeat the type, compared by canonical name for known
    // types or by raw text for unknown ones, and must also repeat the variability.
    auto type = ValueTypeName::Find(type_text);
    std::string canonical = type ? std::string(type->Name()) : type_text;
    std::shared_ptr<AttributeSpec> attr;
    if (auto existing = prim->GetProperty(name)) {
      if (!existing->IsAttribute()) Fail(tok_, "'" + name + "' is already a relationship");
      attr = std::static_pointer_cast<AttributeSpec>(existing);
      // For example, "double a.connect" after "float a" on the same prim fails here.
      if (attr->GetTypeNameText() != canonical) {
        Fail(tok_, "attribute '" + name + "' already has type '" + std::string(attr->GetTypeNameText()) +
                       "', cannot change to '" + canonical + "'");
      }
      if (attr->variability_ != variability) {
        Fail(tok_, "attribute '" + name + "' already has variability '" +
                       VariabilityName(attr->variability_) + "', cannot change to '" +
                       VariabilityName(variability) + "'");
      }
    } else {
      attr = AttributeSpec::Make(name);
      if (type) {
        attr->type_ = *type;
      } else {
        // An unknown type name is kept as written, and type_ stays invalid.
        attr->MutableExtras().unknown_type = canonical;
      }
      attr->variability_ = variability;
      prim->AppendProperty(attr);
    }
    // custom is only ever switched on; a later declaration without "custom" does not clear it.
    if (custom) attr->custom_ = true;
    return attr;
  }

  static std::string VariabilityName(Variability v) {
    return v == Variability::Uniform ? "uniform" : "varying";
  }

  void ParseAttribute(const PrimSpecHandle& prim, std::optional<ListOpKind> op, bool custom,
                      Variability variability) {
    std::string type_text = Word();
    if (tok_.Is('[')) {
      Advance();
      Expect(']');
      type_text += "[]";
    }
    std::string name = PropertyName();
    // The .connect form accepts a list op; .timeSamples and the plain declaration take none, so
    // "add double a = 1" is a syntax error.
    if (tok_.Is('.')) {
      Advance();
      std::string what = Word();
      if (what == "connect") {
        auto attr = DeclareAttribute(prim, name, type_text, custom, variability);
        Expect('=');
        auto& connections = attr->MutableExtras().connections;
        // Repeated .connect statements with different list ops accumulate in one ListOp, each one
        // setting its own part.
        if (!connections) connections.emplace();
        ParsePathListInto(*connections, op.value_or(ListOpKind::Explicit), PathUse::Connection);
        return;
      }
      if (what != "timeSamples" || op) SyntaxError();
      auto attr = DeclareAttribute(prim, name, type_text, custom, variability);
      Expect('=');
      ParseTimeSamplesInto(*attr);
      return;
    }
    if (op) SyntaxError();
    auto attr = DeclareAttribute(prim, name, type_text, custom, variability);
    if (tok_.Is('=')) {
      Advance();
      attr->default_ = ParseAttributeValueOf(*attr);
    }
    // Only the plain declaration form may carry a metadata block.
    if (tok_.Is('(')) ParseMetadataBlock(*attr, Scope::Property);
  }

  // A value for an attribute. For a type the registry does not know, "None" is a value block
  // and anything else is kept as text to be written back (the value comes back empty).
  Value ParseAttributeValueOf(AttributeSpec& attr) {
    // A known type that holds no values accepts only None, which ParseValue turns into a block.
    if (attr.type_) {
      if (!attr.type_.HasValues() && !tok_.IsWord("None")) {
        Fail(tok_, "attributes of type '" + std::string(attr.GetTypeNameText()) + "' hold no value");
      }
      return AnchoredExpressions(attr.type_, ParseValue(attr.type_));
    }
    // The text slot is cleared first, so a later default for an unknown type replaces an earlier
    // one, and a None default leaves no text behind.
    std::string& text = attr.MutableExtras().unknown_default;
    text.clear();
    if (tok_.IsWord("None")) {
      Advance();
      return Value::Block();
    }
    text = GenericText();
    // The empty value keeps HasDefaultValue false while the text survives for writing back.
    return Value();
  }

  // Path expressions held by an attribute are anchored at its prim; one that does not read
  // is the empty expression, as OpenUSD reads it.
  Value AnchoredExpressions(ValueTypeName type, Value value) {
    // Only values of the PathExpression component are rewritten; a block passes through unchanged.
    if (type.GetComponent() != Component::PathExpression || value.IsBlock()) return value;
    std::vector<std::string> texts(value.Texts().begin(), value.Texts().end());
    Path anchor = AnchorPath();
    // An expression that does not anchor becomes the empty text rather than failing the read.
    for (std::string& text : texts) text = AnchorPathExpression(text, anchor).value_or("");
    return Value::FromTexts(type, std::move(texts));
  }

  // A .timeSamples statement replaces any samples read before for this attribute instead of adding
  // to them.
  void ParseTimeSamplesInto(AttributeSpec& attr) {
    Expect('{');
    SkipNewlines();
    TimeSamples samples;
    UnknownTypeSamples unknown;
    while (!tok_.Is('}')) {
      double time = ParseNumber();
      Expect(':');
      // For a known type every sample is parsed as a value; for an unknown type each sample is
      // kept as text.
      if (attr.type_) {
        samples.emplace_back(time, AnchoredExpressions(attr.type_, ParseValue(attr.type_)));
      } else {
        unknown.emplace_back(time, GenericText());
      }
      if (!ListSeparator('}')) break;
    }
    Advance();
    if (attr.type_) {
      attr.MutableExtras().time_samples = SortedSamples(std::move(samples));
    } else {
      attr.MutableExtras().unknown_samples = SortedSamples(std::move(unknown));
    }
  }

  // By time; of samples with the same time the last one read stays.
  template <class Sample>
  static std::vector<Sample> SortedSamples(std::vector<Sample> samples) {
    // Stable sort keeps read order among equal times, so the overwrite below keeps the last one.
    // For example, samples read as 2:a, 1:b, 2:c sort to (1,b),(2,a),(2,c) and collapse to
    // (1,b),(2,c).
    std::stable_sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Sample> out;
    for (auto& s : samples) {
      if (!out.empty() && out.back().first == s.first) {
        out.back() = std::move(s);
      } else {
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  // A number where the grammar wants one (times, offsets, scales), inf and nan included.
  double ParseNumber() {
    // Accepts the bare words inf and nan as well as number tokens.
    double v = 0;
    if (tok_.kind == TokenKind::Number) {
      v = ParseDouble(tok_);
    } else if (tok_.IsWord("inf")) {
      v = std::numeric_limits<double>::infinity();
    } else if (tok_.IsWord("nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      SyntaxError();
    }
    Advance();
    return v;
  }

  void ParseRelationship(const PrimSpecHandle& prim, std::optional<ListOpKind> op, bool custom,
                         Variability variability) {
    std::string name = PropertyName();
    std::optional<std::string> suffix;
    if (tok_.Is('.')) {
      Advance();
      suffix = Word();
      // Only .timeSamples and .default follow a relationship name, and neither form takes a list
      // op.
      if ((*suffix != "timeSamples" && *suffix != "default") || op) SyntaxError();
    }
    std::shared_ptr<RelationshipSpec> rel;
    // A repeated relationship declaration must keep its variability; unlike an attribute, it has
    // no type to compare.
    if (auto existing = prim->GetProperty(name)) {
      if (existing->IsAttribute()) Fail(tok_, "'" + name + "' is already an attribute");
      rel = std::static_pointer_cast<RelationshipSpec>(existing);
      if (rel->variability_ != variability) {
        Fail(tok_, "relationship '" + name + "' already has variability '" +
                       VariabilityName(rel->variability_) + "', cannot change to '" +
                       VariabilityName(variability) + "'");
      }
    } else {
      rel = RelationshipSpec::Make(name);
      rel->variability_ = variability;
      prim->AppendProperty(rel);
    }
    if (custom) rel->custom_ = true;
    if (suffix == "timeSamples") {
      Expect('=');
      Expect('{');
      SkipNewlines();
      std::vector<std::pair<double, std::optional<Path>>> samples;
      while (!tok_.Is('}')) {
        double time = ParseNumber();
        Expect(':');
        std::optional<Path> target;
        // None is stored as a sample without a target, distinct from having no sample at that
        // time.
        if (tok_.IsWord("None")) {
          Advance();
        } else {
          target = ParsePath(PathUse::Target);
        }
        samples.emplace_back(time, std::move(target));
        if (!ListSeparator('}')) break;
      }
      Advance();
      rel->time_samples_ = SortedSamples(std::move(samples));
      return;
    }
    if (suffix == "default") {
      Expect('=');
      rel->default_target_ = ParsePath(PathUse::Target);
      return;
    }
    if (op) {
      Expect('=');
      // targets_ is created once, so list-op statements on the same relationship fill different
      // parts of one ListOp.
      if (!rel->targets_) rel->targets_.emplace();
      ParsePathListInto(*rel->targets_, *op, PathUse::Target);
      return;
    }
    if (tok_.Is('=')) {
      Advance();
      if (!rel->targets_) rel->targets_.emplace();
      ParsePathListInto(*rel->targets_, ListOpKind::Explicit, PathUse::Target);
    }
    // Metadata is accepted only after the plain or explicit form, not after a list-op statement.
    if (tok_.Is('(')) ParseMetadataBlock(*rel, Scope::Property);
  }

  // ---- paths --------------------------------------------------------------------------

  enum class PathUse { Target, Connection, Inherit, Specialize, ReferencePrim, RelocateSource, RelocateTarget };

  Path ParsePath(PathUse use) {
    if (tok_.kind != TokenKind::PathRef) SyntaxError();
    Token at = tok_;
    // The path is parsed before Advance so that any failure points at the path token.
    auto parsed = Path::Parse(at.text);
    if (!parsed) Fail(at, "'" + at.text + "' is not a valid path");
    Path path = *parsed;
    Advance();
    switch (use) {
      case PathUse::Target:
      case PathUse::Connection: {
        // Targets and connections are stored absolute, anchored at the current prim. They must
        // name a prim or a property, and may not contain variant selections.
        Path absolute = path.MakeAbsolutePath(AnchorPath());
        if (absolute.IsEmpty() || path.ContainsPrimVariantSelection() ||
            !(absolute.IsPrimPath() || absolute.IsPropertyPath())) {
          Fail(at, "'" + at.text + "' is not a valid prim or property scene path");
        }
        return absolute;
      }
      case PathUse::Inherit:
      case PathUse::Specialize: {
        // A variant selection is reported once the whole list is read, as OpenUSD does.
        if (path.ContainsPrimVariantSelection()) {
          selection_in_arc_ = true;
          return path;
        }
        Path absolute = path.MakeAbsolutePath(AnchorPath());
        if (absolute.IsEmpty() || !absolute.IsPrimPath()) {
          Fail(at, "'" + at.text + "' is not a valid prim path");
        }
        return absolute;
      }
      case PathUse::ReferencePrim: {
        // An empty path stands for an arc with no prim path and is kept empty without anchoring.
        if (path.IsEmpty()) return path;
        Path absolute = path.MakeAbsolutePath(AnchorPath());
        if (path.ContainsPrimVariantSelection() || absolute.IsEmpty() || !absolute.IsPrimPath()) {
          Fail(at, "'" + at.text + "' is not a valid prim path");
        }
        return absolute;
      }
      case PathUse::RelocateSource:
      case PathUse::RelocateTarget: {
        // Only a relocate target may be empty; an empty source fails the prim path test below.
        if (path.IsEmpty() && use == PathUse::RelocateTarget) return path;
        Path absolute = path.MakeAbsolutePath(AnchorPath());
        if (!path.IsPrimPath() || absolute.IsEmpty()) Fail(at, "'" + at.text + "' is not a valid relocates path");
        return absolute;
      }
    }
    // Every PathUse returns inside the switch; this line is reached only for a value outside the
    // enum.
    return path;
  }

  // "None", one path, or a bracketed list of paths, stored as one part of a list op.
  void ParsePathListInto(ListOp<Path>& target, ListOpKind kind, PathUse use) {
    Token start = tok_;
    std::vector<Path> paths;
    // The flag is reset for each list, so a selection seen in an earlier list cannot fail this
    // one.
    selection_in_arc_ = false;
    if (tok_.IsWord("None")) {
      Advance();
    } else if (tok_.kind == TokenKind::PathRef) {
      paths.push_back(ParsePath(use));
      CheckArcSelections(use);
    } else {
      Expect('[');
      SkipNewlines();
      if (!tok_.Is(']')) {
        do {
          paths.push_back(ParsePath(use));
        } while (ListSeparator(']'));
      }
      CheckArcSelections(use);
      // Targets and connections refuse repeats in a bracketed list, while the other path lists
      // drop them silently through Unique.
      if (use == PathUse::Target || use == PathUse::Connection) RefuseDuplicates(paths, use);
      Advance();
    }
    // For example, "prepend inheritPaths = None" fails, while "inheritPaths = None" stores an
    // explicit empty list.
    if (paths.empty() && kind != ListOpKind::Explicit) {
      Fail(start, "Setting " + std::string(PathListNoun(use)) +
                      " to None (or an empty list) is only allowed when setting explicit " +
                      PathListNoun(use) + ", not for list editing");
    }
    // Set fills only the part of the list op for this kind, so statements of different kinds
    // combine in one list op.
    target.Set(kind, Unique(std::move(paths)));
  }

  // Relationship targets and connections name each path once (other lists drop repeats).
  void RefuseDuplicates(const std::vector<Path>& paths, PathUse use) {
    if (Unique(paths).size() == paths.size()) return;
    // The error is reported at tok_, which is the list's closing ']' at this point.
    Fail(tok_, std::string("Duplicate items exist for field '") +
                   (use == PathUse::Target ? "targetPaths" : "connectionPaths") + "'");
  }

  void CheckArcSelections(PathUse use) {
    if (!selection_in_arc_) return;
    Fail(tok_, use == PathUse::Inherit ? "Inherit paths cannot contain variant selections"
                                       : "Specializes paths cannot contain variant selections");
  }

  static const char* PathListNoun(PathUse use) {
    switch (use) {
      case PathUse::Connection: return "connection paths";
      case PathUse::Inherit: return "inherit paths";
      case PathUse::Specialize: return "specializes paths";
      default: return "target paths";
    }
  }

  // The items without repeats, first occurrences kept, in time linear in the items.
  template <class T>
  static std::vector<T> Unique(std::vector<T> items) {
    // Items are bucketed by their text key and compared with == only inside a bucket, so the work
    // grows linearly with the number of items. For example, [</A>, </B>, </A>] becomes [</A>,
    // </B>].
    KeyedMap<std::string, std::vector<std::size_t>> seen;
    std::vector<T> out;
    for (auto& item : items) {
      auto& same_key = seen[UniqueKey(item)];
      if (std::any_of(same_key.begin(), same_key.end(), [&](std::size_t i) { return out[i] == item; })) continue;
      same_key.push_back(out.size());
      out.push_back(std::move(item));
    }
    return out;
  }
  static std::string UniqueKey(const Path& p) { return p.GetString(); }
  static std::string UniqueKey(const std::string& s) { return s; }
  static std::string UniqueKey(const Unregistered& u) { return u.text; }
  template <class Arc>
  static std::string UniqueKey(const Arc& arc) {
    // Arcs are keyed by asset and prim path; two arcs with the same key but different offsets are
    // both kept if == tells them apart.
    return arc.asset_path + '\n' + arc.prim_path.GetString();
  }

  // ---- values -------------------------------------------------------------------------

  Value ParseValue(ValueTypeName type) {
    // None is a value block for any type, arrays included.
    if (tok_.IsWord("None")) {
      Advance();
      return Value::Block();
    }
    if (type.IsArray()) {
      if (!tok_.Is('[')) Fail(tok_, "Type name has [] for non-shaped value");
      Advance();
      SkipNewlines();
      Components& out = components_.Reset(type);
      if (!tok_.Is(']')) {
        do {
          // An array holds flat elements; a nested '[' would be a second dimension, which is
          // refused.
          if (tok_.Is('[')) Fail(tok_, "Non-square shaped value");
          ParseElement(type.ScalarType(), out);
        } while (ListSeparator(']'));
      }
      Advance();
      return out.Make();
    }
    if (tok_.Is('[')) Fail(tok_, "Type name missing [] for shaped value");
    Components& out = components_.Reset(type);
    ParseElement(type, out);
    return out.Make();
  }

  // Components gathered for one value, in the storage the type needs. The reader keeps one
  // and reuses it for every value (values never nest), so reading a value takes no heap
  // memory but what the value keeps: none for a scalar, one exact block for an array.
  struct Components {
    ValueTypeName type;
    std::vector<std::int64_t> ints;
    std::vector<std::uint64_t> uint64s;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    Components& Reset(ValueTypeName t) {
      type = t;
      ints.clear();
      uint64s.clear();
      doubles.clear();
      texts.clear();
      return *this;
    }
    Value Make() {
      switch (type.GetComponent()) {
        case Component::UInt64: return Value::FromUInt64s(type, std::span<const std::uint64_t>(uint64s));
        case Component::Half: case Component::Float: case Component::Double: case Component::TimeCode:
          return Value::FromDoubles(type, std::span<const double>(doubles));
        case Component::String: case Component::Token: case Component::Asset:
        case Component::PathExpression:
          // A single text value is moved out directly, so no vector is built for it.
          if (!type.IsArray() && texts.size() == 1) return Value::FromText(type, std::move(texts[0]));
          return Value::FromTexts(type, std::vector<std::string>(std::make_move_iterator(texts.begin()),
                                                                 std::make_move_iterator(texts.end())));
        default: return Value::FromInts(type, std::span<const std::int64_t>(ints));
      }
    }
  };

  void ParseElement(ValueTypeName scalar_type, Components& out) {
    Shape shape = scalar_type.GetShape();
    if (shape == Shape::Scalar) {
      if (tok_.Is('(')) {
        Fail(tok_, "Tuple nesting too deep! Should not be deeper than 0 for attribute of type " +
                       type_description(scalar_type) + ".");
      }
      ParseAtom(scalar_type, out);
      return;
    }
    bool matrix = shape == Shape::Matrix2 || shape == Shape::Matrix3 || shape == Shape::Matrix4;
    // A matrix reads n tuples of n components, and any other shape reads one tuple of
    // ComponentCount components. For example, a matrix3 value "((a,b,c),(d,e,f),(g,h,i))" adds
    // nine doubles to out.
    int n = matrix ? (shape == Shape::Matrix2 ? 2 : shape == Shape::Matrix3 ? 3 : 4)
                   : scalar_type.ComponentCount();
    ParseTuple(scalar_type, out, n, matrix ? n : 0);
  }

  // "(" n items ")"; each item a component, or when `inner` > 0 a tuple of `inner` components.
  void ParseTuple(ValueTypeName type, Components& out, int n, int inner) {
    if (!tok_.Is('(')) Fail(tok_, "Failed to parse value: expected a tuple for type " + type_description(type));
    Advance();
    SkipNewlines();
    int count = 0;
    if (!tok_.Is(')')) {
      do {
        if (inner > 0) {
          ParseTuple(type, out, inner, 0);
        } else {
          if (tok_.Is('(')) {
            Fail(tok_, "Tuple nesting too deep! Should not be deeper than 1 for attribute of type " +
                           type_description(type) + ".");
          }
          ParseAtom(type, out);
        }
        ++count;
      } while (ListSeparator(')'));
    }
    // The count is checked after the list, so "(1, 2)" for a three-component type fails at the
    // ')'.
    if (count != n) Fail(tok_, "Tuple dimensions error for attribute of type " + type_description(type) + ".");
    Advance();
  }

  [[noreturn]] void ValueFailure(ValueTypeName type) {
    Fail(tok_, "Error parsing simple value: Failed to parse value of type " + type_description(type));
  }

  void ParseAtom(ValueTypeName type, Components& out) {
    Component c = type.GetComponent();
    switch (c) {
      case Component::String: case Component::Token: case Component::PathExpression:
        // Strings, tokens and path expressions need a quoted string token, while an asset needs an
        // @-delimited asset token.
        if (tok_.kind != TokenKind::String) TextFailure(type);
        out.texts.push_back(tok_.text);
        break;
      case Component::Asset:
        if (tok_.kind != TokenKind::Asset) TextFailure(type);
        out.texts.push_back(tok_.text);
        break;
      case Component::Half: case Component::Float: case Component::Double: case Component::TimeCode:
        out.doubles.push_back(NumberAtom(type));
        break;
      case Component::Bool: out.ints.push_back(BoolAtom(type) ? 1 : 0); break;
      case Component::UInt64: {
        if (tok_.kind != TokenKind::Number) ValueFailure(type);
        std::uint64_t v = 0;
        auto r = std::from_chars(tok_.text.data(), tok_.text.data() + tok_.text.size(), v);
        if (r.ec != std::errc() || r.ptr != tok_.text.data() + tok_.text.size()) ValueFailure(type);
        out.uint64s.push_back(v);
        break;
      }
      // ValueFailure does not return, so these components never fall through to the integer case.
      case Component::Opaque: case Component::Group: ValueFailure(type);
      default: out.ints.push_back(IntAtom(type)); break;
    }
    // Each atom is one token, consumed here on every path.
    Advance();
  }

  [[noreturn]] void TextFailure(ValueTypeName type) {
    // A value-like token of the wrong kind is reported as a value error, while punctuation or a
    // line end is reported as a syntax error.
    if (tok_.kind == TokenKind::Identifier || tok_.kind == TokenKind::Number ||
        tok_.kind == TokenKind::String || tok_.kind == TokenKind::Asset) {
      ValueFailure(type);
    }
    SyntaxError();
  }

  double NumberAtom(ValueTypeName type) {
    if (tok_.kind == TokenKind::Number) return ParseDouble(tok_);
    if (tok_.kind == TokenKind::Identifier) {
      if (tok_.text == "inf") return std::numeric_limits<double>::infinity();
      if (tok_.text == "nan") return std::numeric_limits<double>::quiet_NaN();
    }
    TextFailure(type);
  }

  bool BoolAtom(ValueTypeName type) {
    // A number counts as true when it is nonzero, so "0.5" is true; the words match in any case,
    // so "Off" is false.
    if (tok_.kind == TokenKind::Number) return ParseDouble(tok_) != 0.0;
    if (tok_.kind == TokenKind::Identifier) {
      std::string word = lower(tok_.text);
      if (word == "true" || word == "yes" || word == "on") return true;
      if (word == "false" || word == "no" || word == "off") return false;
    }
    TextFailure(type);
  }

  std::int64_t IntAtom(ValueTypeName type) {
    if (tok_.kind != TokenKind::Number) TextFailure(type);
    const std::string& text = tok_.text;
    std::int64_t v = 0;
    // An exact integer is taken as is; otherwise the text is read as a double that must be whole
    // and lie in [-2^63, 2^63). For example, "1e3" gives 1000, while "2.5" and "1e19" fail.
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      double d = ParseDouble(tok_);
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) || d != std::trunc(d)) {
        ValueFailure(type);
      }
      v = static_cast<std::int64_t>(d);
    }
    // Only uchar, int and uint are range-checked here; for example, 256 fails for uchar. Other
    // integer components pass with the int64 check above.
    long double lo = 0, hi = 0;
    switch (type.GetComponent()) {
      case Component::UChar: lo = 0; hi = 255; break;
      case Component::Int: lo = std::numeric_limits<std::int32_t>::min(); hi = std::numeric_limits<std::int32_t>::max(); break;
      case Component::UInt: lo = 0; hi = std::numeric_limits<std::uint32_t>::max(); break;
      default: return v;
    }
    if (v < lo || v > hi) ValueFailure(type);
    return v;
  }

  static double ParseDouble(const Token& t) { return ReadDouble(t.text); }

  Dictionary ParseDictionary() {
    // Each nested dictionary counts one level against kMaxDepth.
    DepthGuard guard(*this, tok_);
    Expect('{');
    SkipSeparators();
    Dictionary dict;
    while (!tok_.Is('}')) {
      if (tok_.IsWord("dictionary")) {
        Advance();
        std::string key = DictionaryKey();
        Expect('=');
        // A later entry with the same key replaces the earlier one.
        dict[key] = Value(ParseDictionary());
      } else {
        std::string type_text = Word();
        if (tok_.Is('[')) {
          Advance();
          Expect(']');
          type_text += "[]";
        }
        auto type = ValueTypeName::Find(type_text);
        Token type_token = tok_;
        std::string key = DictionaryKey();
        // The type is checked only after the key is read, and the failure points at the key token.
        if (!type || !type->HasValues()) Fail(type_token, "unknown value type name '" + type_text + "'");
        Expect('=');
        if (tok_.IsWord("None")) SyntaxError();  // a dictionary holds values, not blocks
        // The value is parsed with its role removed, so it is stored under the plain type.
        dict[key] = ParseValue(type->WithoutRole());
      }
      if (tok_.Is('}')) break;
      if (!SkipSeparators()) SyntaxError();
    }
    Advance();
    return dict;
  }

  std::string DictionaryKey() {
    if (tok_.kind != TokenKind::String && tok_.kind != TokenKind::Identifier) SyntaxError();
    std::string key = tok_.text;
    Advance();
    return key;
  }

  // ---- metadata -----------------------------------------------------------------------

  template <class Spec>
  void ParseMetadataBlock(Spec& spec, Scope scope) {
    // Spec is any spec type with a fields_ member that Reader can reach as a friend; entries are
    // separated by newlines or ';'.
    Expect('(');
    SkipSeparators();
    while (!tok_.Is(')')) {
      ParseMetadataEntry(spec.fields_, scope);
      if (tok_.Is(')')) break;
      if (!SkipSeparators()) SyntaxError();
    }
    Advance();
  }

  void ParseMetadataEntry(Fields& fields, Scope scope) {
    // A bare string in a metadata block is stored as the comment field.
    if (tok_.kind == TokenKind::String) {
      fields.Set("comment", Value(tok_.text));
      Advance();
      return;
    }
    std::optional<ListOpKind> op = list_op_kind(tok_);
    if (op) Advance();
    Token key_token = tok_;
    std::string key = Word();
    // subLayers is only special at layer scope without a list op; it goes to content_.sublayers
    // and not into the fields.
    if (scope == Scope::Layer && key == "subLayers" && !op) {
      Expect('=');
      content_.sublayers = ParseSubLayers();
      return;
    }
    const FieldDef* def = FindFieldByKeyword(key);
    // An unknown keyword, or a composition keyword outside a prim, is kept as unregistered text
    // under its own key.
    if (!def || !Allowed(*def, scope)) {
      Expect('=');
      ParseUnregistered(fields, key, op);
      return;
    }
    // A list op on a field that is not a list-op field is a syntax error.
    if (op && !IsListOpField(def->kind)) SyntaxError();
    Expect('=');
    std::string name(def->name);
    switch (def->kind) {
      case FieldKind::Typed: fields.Set(name, ParseTypedField(*def->type)); break;
      case FieldKind::Dictionary:
        if (!tok_.Is('{')) SyntaxError();
        fields.Set(name, Value(ParseDictionary()));
        break;
      case FieldKind::TokenListOp:
      case FieldKind::StringListOp:
      case FieldKind::VariantSetNames: {
        Token start = tok_;
        // VariantSetNames entries are checked only after the whole list is read, and an error
        // points at the list's first token.
        auto names = ParseStringList(op.value_or(ListOpKind::Explicit));
        if (def->kind == FieldKind::VariantSetNames) {
          for (const auto& n : names) {
            if (!IsValidIdentifier(n)) Fail(start, "'" + n + "' is not a valid variant set name");
          }
        }
        MergeListOp<std::string>(fields, name, op, std::move(names));
        break;
      }
      case FieldKind::PathListOp: {
        ListOp<Path> list;
        // The list op already stored is copied, and the new part is set on the copy before it is
        // stored back.
        if (auto* existing = fields.GetMutable(name)) list = std::get<ListOp<Path>>(*existing);
        ParsePathListInto(list, op.value_or(ListOpKind::Explicit),
                          name == "inheritPaths" ? PathUse::Inherit : PathUse::Specialize);
        fields.Set(name, std::move(list));
        break;
      }
      case FieldKind::References:
        MergeListOp<Reference>(fields, name, op, ParseArcList<Reference>(op, "references"));
        break;
      case FieldKind::Payloads:
        MergeListOp<Payload>(fields, name, op, ParseArcList<Payload>(op, "payload"));
        break;
      case FieldKind::Relocates: fields.Set(name, ParseRelocates()); break;
      case FieldKind::Substitutions: fields.Set(name, ParseSubstitutions()); break;
      case FieldKind::VariantSelection: fields.Set(name, ParseVariantSelection()); break;
      case FieldKind::Permission: {
        if (tok_.kind != TokenKind::Identifier) SyntaxError();
        // Only the identifiers public and private are accepted.
        if (tok_.text != "public" && tok_.text != "private") {
          Fail(tok_, "'" + tok_.text + "' is not a valid permission constant");
        }
        fields.Set(name, Identifier{tok_.text});
        Advance();
        break;
      }
      case FieldKind::DisplayUnit:
        if (tok_.kind != TokenKind::Identifier) SyntaxError();
        if (!IsDisplayUnit(tok_.text)) Fail(tok_, "'" + tok_.text + "' is not a valid display unit");
        fields.Set(name, Identifier{tok_.text});
        Advance();
        break;
      case FieldKind::SymmetryFunction:
        if (tok_.kind == TokenKind::Identifier) {
          fields.Set(name, Identifier{tok_.text});
          Advance();
        } else {
          fields.Set(name, Identifier{""});
        }
        break;
    }
    (void)key_token;
  }

  static bool IsListOpField(FieldKind kind) {
    return kind == FieldKind::TokenListOp || kind == FieldKind::StringListOp ||
           kind == FieldKind::VariantSetNames || kind == FieldKind::PathListOp ||
           kind == FieldKind::References || kind == FieldKind::Payloads;
  }

  // Composition arcs belong to prims; elsewhere their keywords are read as plain metadata.
  static bool Allowed(const FieldDef& def, Scope scope) {
    switch (def.kind) {
      case FieldKind::PathListOp: case FieldKind::References: case FieldKind::Payloads:
      case FieldKind::VariantSelection: case FieldKind::VariantSetNames:
        // Relocates is allowed on the layer and on prims; the other arc fields are read as
        // registered only on prims.
        return scope == Scope::Prim;
      case FieldKind::Relocates: return scope != Scope::Property;
      default: return true;
    }
  }

  Value ParseTypedField(ValueTypeName type) {
    // A scalar text or asset field must be exactly the right kind of token, so a string where an
    // asset is expected is a value error.
    if (type.IsText() || type.GetComponent() == Component::Asset) {
      if (type.IsArray()) return ParseValue(type);
      bool ok = type.GetComponent() == Component::Asset ? tok_.kind == TokenKind::Asset
                                                        : tok_.kind == TokenKind::String;
      if (!ok) {
        if (tok_.kind == TokenKind::Number || tok_.kind == TokenKind::String ||
            tok_.kind == TokenKind::Asset) {
          ValueFailure(type);
        }
        SyntaxError();
      }
    }
    // Metadata holds no blocks, so None is a syntax error for a typed field.
    if (tok_.IsWord("None")) SyntaxError();
    return ParseValue(type);
  }

  template <class T>
  void MergeListOp(Fields& fields, const std::string& name, std::optional<ListOpKind> op,
                   std::vector<T> items) {
    ListOp<T> list;
    if (const FieldValue* existing = fields.Get(name)) {
      // A field of another kind under this name is replaced by a fresh list op. For example, a
      // prepend of [a] then an append of [b] gives one list op holding both parts.
      if (auto* l = std::get_if<ListOp<T>>(existing)) list = *l;
    }
    list.Set(op.value_or(ListOpKind::Explicit), Unique(std::move(items)));
    fields.Set(name, std::move(list));
  }

  std::vector<std::string> ParseStringList(ListOpKind kind) {
    Token start = tok_;
    std::vector<std::string> items;
    if (tok_.IsWord("None")) {
      Advance();
    } else if (tok_.kind == TokenKind::String) {
      items.push_back(tok_.text);
      Advance();
    } else {
      Expect('[');
      SkipNewlines();
      if (!tok_.Is(']')) {
        do {
          if (tok_.kind != TokenKind::String) SyntaxError();
          items.push_back(tok_.text);
          Advance();
        } while (ListSeparator(']'));
      }
      Advance();
    }
    // An empty list is refused for any list op other than an explicit one.
    if (items.empty() && kind != ListOpKind::Explicit) {
      Fail(start, "Setting a list to None (or an empty list) is only allowed when setting explicit items");
    }
    return items;
  }

  template <class Arc>
  std::vector<Arc> ParseArcList(std::optional<ListOpKind> op, const std::string& noun) {
    Token start = tok_;
    std::vector<Arc> arcs;
    if (tok_.IsWord("None")) {
      Advance();
    } else if (tok_.Is('[')) {
      Advance();
      SkipNewlines();
      if (!tok_.Is(']')) {
        do {
          arcs.push_back(ParseArc<Arc>());
        } while (ListSeparator(']'));
      }
      Advance();
    } else {
      arcs.push_back(ParseArc<Arc>());
    }
    // Here any list op present, Explicit or not, makes an empty list fail.
    if (arcs.empty() && op) {
      Fail(start, "Setting " + noun + " to None (or an empty list) is only allowed when setting explicit " +
                      noun + ", not for list editing");
    }
    return arcs;
  }

  template <class Arc>
  Arc ParseArc() {
    Arc arc;
    if (tok_.kind == TokenKind::Asset) {
      // An empty asset path is refused; an internal arc is written as a bare path with no @
      // delimiters.
      if (tok_.text.empty()) {
        constexpr bool reference = std::is_same_v<Arc, Reference>;
        Fail(tok_, std::string(reference ? "Reference" : "Payload") +
                       " asset path must not be empty. If this is intended to be an internal " +
                       (reference ? "reference" : "payload") + ", remove the '@' delimiters.");
      }
      arc.asset_path = tok_.text;
      Advance();
      if (tok_.kind == TokenKind::PathRef) {
        // "<>" stands for the default prim of this layer; another layer's is named by no path.
        if (tok_.text.empty()) Fail(tok_, "an arc to another layer's default prim names no prim path");
        arc.prim_path = ParsePath(PathUse::ReferencePrim);
      }
    } else if (tok_.kind == TokenKind::PathRef) {
      arc.prim_path = ParsePath(PathUse::ReferencePrim);
    } else {
      SyntaxError();
    }
    if (tok_.Is('(')) {
      Advance();
      SkipSeparators();
      while (!tok_.Is(')')) {
        if (tok_.IsWord("offset") || tok_.IsWord("scale")) {
          bool offset = tok_.text == "offset";
          Advance();
          Expect('=');
          (offset ? arc.layer_offset.offset : arc.layer_offset.scale) = ParseNumber();
        } else if constexpr (std::is_same_v<Arc, Reference>) {
          // customData is accepted only for references; a payload reaching this branch is a syntax
          // error.
          if (!tok_.IsWord("customData")) SyntaxError();
          Advance();
          Expect('=');
          if (!tok_.Is('{')) SyntaxError();
          arc.custom_data = ParseDictionary();
        } else {
          SyntaxError();
        }
        if (tok_.Is(')')) break;
        if (!SkipSeparators()) SyntaxError();
      }
      Advance();
    }
    return arc;
  }

  std::vector<SubLayer> ParseSubLayers() {
    std::vector<SubLayer> layers;
    Expect('[');
    SkipNewlines();
    if (!tok_.Is(']')) {
      do {
        // Each sublayer must be an asset path, optionally followed by parentheses holding offset
        // and scale.
        if (tok_.kind != TokenKind::Asset) SyntaxError();
        SubLayer layer{tok_.text, {}};
        Advance();
        if (tok_.Is('(')) {
          Advance();
          SkipSeparators();
          while (!tok_.Is(')')) {
            if (!tok_.IsWord("offset") && !tok_.IsWord("scale")) SyntaxError();
            bool offset = tok_.text == "offset";
            Advance();
            Expect('=');
            (offset ? layer.layer_offset.offset : layer.layer_offset.scale) = ParseNumber();
            if (tok_.Is(')')) break;
            if (!SkipSeparators()) SyntaxError();
          }
          Advance();
        }
        layers.push_back(std::move(layer));
      } while (ListSeparator(']'));
    }
    Advance();
    return layers;
  }

  Relocates ParseRelocates() {
    Expect('{');
    SkipNewlines();
    Relocates relocates;
    while (!tok_.Is('}')) {
      // Each entry is a source: target pair, separated by commas, and a trailing comma before '}'
      // is allowed.
      Path source = ParsePath(PathUse::RelocateSource);
      Expect(':');
      Path target = ParsePath(PathUse::RelocateTarget);
      relocates.emplace_back(std::move(source), std::move(target));
      if (!ListSeparator('}')) break;
    }
    Advance();
    return relocates;
  }

  StringMap ParseSubstitutions() {
    Expect('{');
    SkipNewlines();
    StringMap map;
    while (!tok_.Is('}')) {
      if (tok_.kind != TokenKind::String) SyntaxError();
      std::string key = tok_.text;
      Advance();
      Expect(':');
      if (tok_.kind != TokenKind::String) SyntaxError();
      // A repeated key replaces the earlier value.
      map[key] = tok_.text;
      Advance();
      if (!ListSeparator('}')) break;
    }
    Advance();
    return map;
  }

  StringMap ParseVariantSelection() {
    Expect('{');
    SkipSeparators();
    StringMap selections;
    while (!tok_.Is('}')) {
      // Each entry must be written as string set = "variant".
      ExpectWord("string");
      std::string key = DictionaryKey();
      Expect('=');
      if (tok_.kind != TokenKind::String) SyntaxError();
      selections[key] = tok_.text;
      Advance();
      if (tok_.Is('}')) break;
      if (!SkipSeparators()) SyntaxError();
    }
    for (const auto& [set, variant] : selections) {
      // An empty selection and a backquoted expression are exempt from the name check. The check
      // runs after the block, so an error points at its closing '}'.
      bool expression = variant.size() >= 2 && variant.front() == '`' && variant.back() == '`';
      if (!variant.empty() && !expression && !IsValidVariantName(variant)) {
        Fail(tok_, "\"" + variant + "\" is not a valid variant name");
      }
    }
    Advance();
    return selections;
  }

  // A field the registry does not know: its value kept as text (dictionaries as values).
  void ParseUnregistered(Fields& fields, const std::string& key, std::optional<ListOpKind> op) {
    // With a list op, each item is kept as text and merged into a list op. An empty bracket list
    // is refused for every op, Explicit included.
    if (op) {
      Token start = tok_;
      std::vector<Unregistered> items;
      if (tok_.Is('[')) {
        Advance();
        SkipNewlines();
        if (!tok_.Is(']')) {
          do {
            items.push_back({GenericText(Numbers::AsRead)});
          } while (ListSeparator(']'));
        }
        Advance();
      } else {
        items.push_back({GenericText(Numbers::AsRead)});
      }
      if (items.empty()) Fail(start, "Setting a list to an empty list is only allowed when setting explicit items");
      MergeListOp<Unregistered>(fields, key, op, std::move(items));
      return;
    }
    // An unknown field written as a brace block is read as a typed dictionary, not as text.
    if (tok_.Is('{')) {
      fields.Set(key, Value(ParseDictionary()));
      return;
    }
    fields.Set(key, Unregistered{GenericText(Numbers::AsRead)});
  }

  // How kept text holds numbers: as written (values of a type the layer does not know), or as
  // the values OpenUSD reads for a metadata field it does not know, which also refuses an
  // empty list inside a list.
  enum class Numbers { AsWritten, AsRead };

  // Rebuilds a token sequence as text: strings are re-quoted, asset paths re-delimited and paths
  // wrapped in <>, and brackets recurse under DepthGuard. For example, "[1,(2,3)]" becomes "[1,
  // (2, 3)]". AsRead rewrites numbers through AppendNumberLiteral, while AsWritten keeps their
  // text.
  std::string GenericText(Numbers numbers = Numbers::AsWritten) {
    DepthGuard guard(*this, tok_);
    std::string text;
    switch (tok_.kind) {
      case TokenKind::Number:
        if (numbers == Numbers::AsRead) {
          AppendNumberLiteral(text, tok_.text);
        } else {
          text = tok_.text;
        }
        break;
      case TokenKind::Identifier: text = tok_.text; break;
      case TokenKind::String: AppendQuotedString(text, tok_.text); break;
      case TokenKind::Asset: AppendAssetPath(text, tok_.text); break;
      case TokenKind::PathRef: text = "<" + tok_.text + ">"; break;
      case TokenKind::Punct:
        if (tok_.Is('[') || tok_.Is('(')) {
          char close = tok_.Is('[') ? ']' : ')';
          text += tok_.text;
          Advance();
          SkipNewlines();
          bool first = true;
          if (!tok_.Is(close)) {
            do {
              if (!first) text += ", ";
              first = false;
              Token item = tok_;
              std::string item_text = GenericText(numbers);
              // Only in AsRead mode is "[]" refused as an item of a bracketed list; an empty tuple
              // is still accepted.
              if (numbers == Numbers::AsRead && close == ']' && item_text == "[]") {
                Fail(item, "an empty list cannot stand inside a list");
              }
              text += item_text;
            } while (ListSeparator(close));
          }
          text += close;
          break;
        }
        SyntaxError();
      default: SyntaxError();
    }
    // Consumes the single token or the closing bracket.
    Advance();
    return text;
  }

  Lexer lex_;
  Token tok_;
  LayerContent content_;
  Components components_;
  // Buffers returned by finished prim bodies, waiting for the next body to reuse them.
  std::vector<std::vector<PropertySpecHandle>> property_spares_;
  std::vector<std::vector<PrimSpecHandle>> child_spares_;
  // Each pointer refers to the name_ inside a spec held by content_, so it stays valid while the
  // prim is on the stack.
  std::vector<const std::string*> prim_names_;
  // Variant sets and variants read so far, by prim and name, for merging and duplicates.
  KeyedMap<std::string, std::size_t> variant_set_index_;
  KeyedSet<std::string> variant_names_;
  // Set by ParsePath for inherit and specialize paths and read by CheckArcSelections.
  bool selection_in_arc_ = false;
  int depth_ = 0;
};

namespace {

constexpr std::string_view kCookie = "#usda 1.0";

Error failure(const std::string& source_name, int line, const std::string& message) {
  return Error(source_name + ": line " + std::to_string(line) + ": " + message);
}

// Checks the first bytes of a layer: the "#usda 1.0" cookie, and no binary .usdc.
void check_header(std::string_view head, const std::string& source_name) {
  // "PXR-USDC" at the start marks a binary layer, which gets its own message.
  if (head.substr(0, 8) == "PXR-USDC") {
    throw failure(source_name, 1, "a binary .usdc layer, which this library does not read (only .usda text)");
  }
  // The cookie must be followed by whitespace or by the end of the text, so "#usda 1.0x" fails
  // while "#usda 1.0\n" passes.
  bool cookie = head.substr(0, kCookie.size()) == kCookie &&
                (head.size() == kCookie.size() || head[kCookie.size()] == ' ' ||
                 head[kCookie.size()] == '\t' || head[kCookie.size()] == '\n' ||
                 head[kCookie.size()] == '\r');
  if (!cookie) throw failure(source_name, 1, "not a valid usda layer (it must start with \"#usda 1.0\")");
}

template <class Body>
LayerContent read_body(Body& body, int first_line, const std::string& source_name) {
  try {
    return Reader(body, first_line).Read();
  } catch (const ParseFailure& f) {
    throw failure(source_name, f.line, f.message);
  }
}

}  // namespace

LayerContent ReadUsda(std::string_view text, const std::string& source_name) {
  // One byte past the cookie is passed so that check_header can test what follows it.
  check_header(text.substr(0, kCookie.size() + 1), source_name);
  // The rest of the cookie's line is a comment.
  std::size_t body = kCookie.size();
  while (body < text.size() && text[body] != '\n' && text[body] != '\r') ++body;
  // The rest begins with the line break that ends the cookie line, which is why counting starts at
  // 1 here, while the stream reader consumes that break and starts at 2.
  std::string_view rest = text.substr(body);
  return read_body(rest, 1, source_name);
}

LayerContent ReadUsda(std::istream& in, const std::string& source_name) {
  // Ten bytes: the cookie and the byte after it; gcount is smaller for a shorter input, and
  // check_header then fails.
  char head[kCookie.size() + 1];
  in.read(head, sizeof head);
  check_header(std::string_view(head, static_cast<std::size_t>(in.gcount())), source_name);
  // The rest of the cookie's line is a comment; the body starts on line 2.
  if (in.gcount() == sizeof head) {
    int c = static_cast<unsigned char>(head[kCookie.size()]);
    while (c != '\n' && c != '\r' && c != EOF) c = in.get();
    if (c == '\r' && in.peek() == '\n') in.get();
  }
  return read_body(in, 2, source_name);
}

}  // namespace velmor::usd
