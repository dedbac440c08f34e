// The layer API as the product twin, run records and releases use it: authoring prim and
// attribute specs, saving and reopening, casts on authoring, Clear, one layer per path, and
// saves that fail without harming the file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include "support/temp_home.hpp"
#include "velmor/support/files.hpp"
#include "velmor/usd/layer.hpp"

namespace velmor::usd {
namespace {

namespace T = ValueTypeNames;

class LayerTest : public testing::Test {
 protected:
  std::string PathOf(const std::string& name) { return (home_.root() / name).string(); }
  testkit::TempHome home_;
};

TEST_F(LayerTest, AuthoredSpecsSaveAndReopenAsWritten) {
  std::string path = PathOf("car.usda");
  {
    auto layer = Layer::CreateNew(path);
    ASSERT_TRUE(layer);
    EXPECT_EQ(files::read(path), "#usda 1.0\n\n");
    layer->SetDefaultPrim("car");
    layer->SetSubLayerPaths({"layers/prototype.usda", "layers/design_intent.usda"});
    auto car = PrimSpec::New(layer, "car", Specifier::Def, "Xform");
    auto mass = AttributeSpec::New(car, "velmor:product:mass", T::Double);
    mass->SetDefaultValue(1650.0);
    mass->SetDocumentation("kerb mass, \"kg\"");
    AttributeSpec::New(car, "velmor:product:doors", T::Int)->SetDefaultValue(4);
    AttributeSpec::New(car, "velmor:aiAuthored", T::Bool)->SetDefaultValue(true);
    AttributeSpec::New(car, "lastModifiedBy", T::String)->SetDefaultValue(std::string("line1\nline2"));
    AttributeSpec::New(car, "resultsHistory", T::StringArray)
        ->SetDefaultValue(std::vector<std::string>{"2026-04-10T17:00:00+00:00|domain=aero", "b"});
    AttributeSpec::New(car, "velmor:current:cd", T::Double, Variability::Varying, true)->SetDefaultValue(0.31);
    EXPECT_TRUE(layer->Save());
  }
  EXPECT_EQ(files::read(path),
            "#usda 1.0\n"
            "(\n"
            "    defaultPrim = \"car\"\n"
            "    subLayers = [\n"
            "        @layers/prototype.usda@,\n"
            "        @layers/design_intent.usda@\n"
            "    ]\n"
            ")\n"
            "\n"
            "def Xform \"car\"\n"
            "{\n"
            "    string lastModifiedBy = \"\"\"line1\n"
            "line2\"\"\"\n"
            "    string[] resultsHistory = [\"2026-04-10T17:00:00+00:00|domain=aero\", \"b\"]\n"
            "    bool velmor:aiAuthored = 1\n"
            "    custom double velmor:current:cd = 0.31\n"
            "    int velmor:product:doors = 4\n"
            "    double velmor:product:mass = 1650 (\n"
            "        doc = 'kerb mass, \"kg\"'\n"
            "    )\n"
            "}\n"
            "\n");

  auto again = Layer::FindOrOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetDefaultPrim(), "car");
  EXPECT_EQ(again->GetSubLayerPaths(), (std::vector<std::string>{"layers/prototype.usda", "layers/design_intent.usda"}));
  auto car = again->GetPrimAtPath(Path("/car"));
  ASSERT_TRUE(car);
  EXPECT_EQ(car->GetTypeName(), "Xform");
  auto mass = car->GetAttribute("velmor:product:mass");
  ASSERT_TRUE(mass);
  EXPECT_EQ(mass->GetDefaultValue(), Value(1650.0));
  EXPECT_EQ(mass->GetDocumentation(), "kerb mass, \"kg\"");
  EXPECT_FALSE(mass->IsCustom());
  EXPECT_EQ(car->GetAttribute("velmor:product:doors")->GetDefaultValue(), Value(4));
  EXPECT_EQ(car->GetAttribute("velmor:aiAuthored")->GetDefaultValue(), Value(true));
  EXPECT_EQ(car->GetAttribute("lastModifiedBy")->GetDefaultValue().GetString(), "line1\nline2");
  EXPECT_EQ(car->GetAttribute("resultsHistory")->GetDefaultValue().GetStringArray()->at(0),
            "2026-04-10T17:00:00+00:00|domain=aero");
  EXPECT_TRUE(car->GetAttribute("velmor:current:cd")->IsCustom());
  EXPECT_EQ(again->GetAttributeAtPath(Path("/car.velmor:current:cd")), car->GetAttribute("velmor:current:cd"));
  // Attributes keep their authored order in the layer; only the file is sorted.
  EXPECT_EQ(car->GetAttributes().front()->GetName(), "lastModifiedBy");
}

struct CastCase {
  const char* type;
  Value given;
  std::optional<Value> stored;  // std::nullopt: refused
};

TEST_F(LayerTest, SettingAValueCastsToTheSpecsTypeAsOpenUsdDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<CastCase> cases = {
      {"double", Value(3), Value(3.0)},
      {"double", Value(true), Value(1.0)},
      {"double", Value(0.1f), Value(static_cast<double>(0.1f))},
      {"float", Value(0.1), Value(0.1f)},
      {"float", Value(1e300), std::nullopt},
      {"float", Value(inf), Value(static_cast<float>(inf))},
      {"int", Value(2.9), Value(2)},
      {"int", Value(-2.9), Value(-2)},
      {"int", Value(3e9), std::nullopt},
      {"int", Value(nan), std::nullopt},
      {"int", Value(inf), std::nullopt},
      {"int", Value(std::int64_t{1} << 40), std::nullopt},
      {"int64", Value(std::int64_t{1} << 40), Value(std::int64_t{1} << 40)},
      {"uint", Value(-1), std::nullopt},
      {"uchar", Value(255), Value::FromInts(T::UChar, {255})},
      {"uchar", Value(256), std::nullopt},
      {"bool", Value(1), Value(true)},
      {"bool", Value(2), std::nullopt},
      {"half", Value(1e5), std::nullopt},
      {"token", Value(std::string("abc")), Value::Token("abc")},
      {"string", Value::Token("abc"), Value(std::string("abc"))},
      {"string", Value(1.0), std::nullopt},
      {"double", Value(std::string("1.5")), std::nullopt},
      {"string[]", Value::TokenArray({"a"}), Value(std::vector<std::string>{"a"})},
      {"double[]", Value(std::vector<int>{1, 2}), Value(std::vector<double>{1, 2})},
      {"double[]", Value(1.0), std::nullopt},
      {"float3", Value::FromDoubles(T::Double3, {1, 2, 3}), Value::FromDoubles(T::Float3, {1, 2, 3})},
      {"point3f", Value::FromDoubles(T::Float3, {1, 2, 3}), Value::FromDoubles(T::Point3f, {1, 2, 3})},
      {"double3", Value(1.0), std::nullopt},
      {"asset", Value(std::string("a.usda")), std::nullopt},
      {"double", Value::Block(), Value::Block()},
  };
  auto layer = Layer::CreateAnonymous();
  auto prim = PrimSpec::New(layer, "P", Specifier::Def);
  int n = 0;
  for (const CastCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " <- " + (c.given.GetType() ? std::string(c.given.GetType()->Name()) : "block"));
    // The value lent, and the value handed over.
    for (bool handed_over : {false, true}) {
      auto attr = AttributeSpec::New(prim, std::string("a").append(std::to_string(n++)), *ValueTypeName::Find(c.type));
      const auto set = [&] { handed_over ? attr->SetDefaultValue(Value(c.given)) : attr->SetDefaultValue(c.given); };
      if (c.stored) {
        set();
        EXPECT_EQ(attr->GetDefaultValue(), *c.stored);
      } else {
        EXPECT_THROW(set(), Error);
        EXPECT_FALSE(attr->HasDefaultValue());
      }
    }
  }
}

TEST_F(LayerTest, NamesOpenUsdWouldNotReadBackAreRefused) {
  auto layer = Layer::CreateAnonymous();
  for (const char* bad : {"bad name", "has-hyphen", "1leading", "", "a.b", "a:b"}) {
    EXPECT_THROW(PrimSpec::New(layer, bad, Specifier::Def), Error) << bad;
  }
  auto prim = PrimSpec::New(layer, "Süßigkeiten", Specifier::Def, "Xform");
  for (const char* bad : {"bad name", "has-hyphen", "1leading", "", "a::b", "a:", ":a", "a.b"}) {
    EXPECT_THROW(AttributeSpec::New(prim, bad, T::Double), Error) << bad;
  }
  for (const char* good : {"velmor:current:cd", "_x", "情報", "def"}) {
    EXPECT_NO_THROW(AttributeSpec::New(prim, good, T::Double)->SetDefaultValue(1.0)) << good;
  }
  EXPECT_THROW(AttributeSpec::New(prim, "velmor:current:cd", T::Int), Error);  // exists already
  EXPECT_THROW(PrimSpec::New(layer, "Süßigkeiten", Specifier::Over), Error);
  EXPECT_THROW(prim->SetTypeName("not a type"), Error);
  // Metadata, asset paths and sublayer paths the format could not carry.
  EXPECT_THROW(prim->SetInfo("bad key", Value(1.0)), Error);
  EXPECT_THROW(prim->SetInfo("kind", Value(1.0)), Error);
  EXPECT_THROW(prim->SetInfo("inheritPaths", Value(std::string("/A"))), Error);
  EXPECT_THROW(prim->SetInfo("permission", Identifier{"bogus"}), Error);
  EXPECT_THROW(prim->SetInfo("displayUnit", Identifier{"furlongs"}), Error);
  EXPECT_THROW(prim->SetInfo("references", ListOp<Reference>::Explicit({Reference{}})), Error);
  EXPECT_THROW(prim->SetInfo("customData", Value(Dictionary{{"x", Value::Block()}})), Error);
  EXPECT_THROW(prim->SetInfo("myNote", Unregistered{"anything at all"}), Error);
  EXPECT_THROW(Value(AssetPath{"a\nb.usda"}), Error);
  EXPECT_THROW(layer->InsertSubLayerPath("a\rb.usda"), Error);
  prim->SetInfo("myNote", Value(Dictionary{{"a b", Value(1)}}));
  prim->SetInfo("kind", Value(std::string("component")));  // a string casts to the token kind
  prim->SetInfo("inheritPaths", ListOp<Path>::Explicit({Path("/Base")}));
  prim->SetInfo("displayUnit", Identifier{"mm"});
  prim->SetInfo("references", ListOp<Reference>::Explicit({Reference{"", Path("/Base"), {}, {}}}));
  // Whatever was accepted reads back.
  auto reread = Layer::CreateAnonymous();
  reread->ImportFromString(layer->ExportToString());
  EXPECT_EQ(reread->ExportToString(), layer->ExportToString());
  EXPECT_TRUE(reread->GetAttributeAtPath(Path("/Süßigkeiten.情報")));
}

TEST_F(LayerTest, ClearRemovesEverythingAndSavesEmpty) {
  std::string path = PathOf("result.usda");
  files::replace_atomically(path,
                            "#usda 1.0\n(\n    defaultPrim = \"A\"\n    subLayers = [@x.usda@]\n)\n"
                            "def \"A\" { double x = 1\n}\n");
  auto layer = Layer::FindOrOpen(path);
  auto old_prim = layer->GetPrimAtPath(Path("/A"));
  layer->Clear();
  EXPECT_EQ(layer->ExportToString(), "#usda 1.0\n\n");
  EXPECT_TRUE(layer->GetSubLayerPaths().empty());
  EXPECT_FALSE(layer->GetPrimAtPath(Path("/A")));
  EXPECT_FALSE(old_prim->GetLayer());
  EXPECT_TRUE(layer->IsDirty());
  layer->Save();
  EXPECT_EQ(files::read(path), "#usda 1.0\n\n");
}

TEST_F(LayerTest, OneLayerObjectPerPathWhileHeld) {
  std::string path = PathOf("car.usda");
  files::replace_atomically(path, "#usda 1.0\n");
  EXPECT_FALSE(Layer::Find(path));
  auto first = Layer::FindOrOpen(path);
  EXPECT_EQ(Layer::FindOrOpen(path), first);
  EXPECT_EQ(Layer::FindOrOpen((home_.root() / "." / "x" / ".." / "car.usda").string()), first);
  EXPECT_EQ(Layer::Find(path), first);
  EXPECT_EQ(first->GetRealPath(), path);
  // An unsaved edit made through one holder is what the next FindOrOpen sees.
  PrimSpec::New(first, "car", Specifier::Def);
  EXPECT_TRUE(Layer::FindOrOpen(path)->GetPrimAtPath(Path("/car")));
  // CreateNew never takes the place of a held layer or an existing file, and says which it met.
  std::string why_not;
  EXPECT_FALSE(Layer::CreateNew(path, why_not));
  EXPECT_EQ(why_not, "a layer of '" + path + "' is open in this process");
  first.reset();
  EXPECT_FALSE(Layer::Find(path));
  EXPECT_FALSE(Layer::CreateNew(path, why_not));
  EXPECT_EQ(why_not, "file already exists: '" + path + "'");
  auto reread = Layer::FindOrOpen(path);
  EXPECT_FALSE(reread->GetPrimAtPath(Path("/car")));  // the edit was never saved
  EXPECT_FALSE(Layer::FindOrOpen(PathOf("missing.usda")));
  const std::string nowhere = PathOf("no/such/dir/x.usda");
  EXPECT_FALSE(Layer::CreateNew(nowhere, why_not));
  EXPECT_EQ(why_not, "cannot create a temporary file beside '" + nowhere + "': No such file or directory");
  EXPECT_FALSE(Layer::CreateNew(nowhere));
}

// A detached layer is the file as it is at the call, whatever this process holds, and no
// other caller can reach it.
TEST_F(LayerTest, DetachedLayersAreReadAtEachOpenAndHeldByNoRegistry) {
  std::string path = PathOf("twin.usda");
  files::replace_atomically(path, "#usda 1.0\ndef \"A\" { }\n");
  auto held = Layer::FindOrOpen(path);
  files::replace_atomically(path, "#usda 1.0\ndef \"B\" { }\n");

  auto fresh = Layer::OpenDetached(path);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->IsDetached());
  EXPECT_FALSE(held->IsDetached());
  EXPECT_TRUE(fresh->GetPrimAtPath(Path("/B")));
  EXPECT_TRUE(held->GetPrimAtPath(Path("/A"))) << "the registry's layer is left as its holders have it";
  EXPECT_EQ(Layer::Find(path), held);
  EXPECT_NE(Layer::OpenDetached(path), fresh);
  EXPECT_EQ(fresh->GetRealPath(), path);

  // Its edits reach no one else until saved, and its save is the file.
  PrimSpec::New(fresh, "C", Specifier::Def);
  EXPECT_FALSE(held->GetPrimAtPath(Path("/C")));
  EXPECT_FALSE(Layer::OpenDetached(path)->GetPrimAtPath(Path("/C")));
  fresh->Save();
  EXPECT_TRUE(Layer::OpenDetached(path)->GetPrimAtPath(Path("/C")));
  EXPECT_FALSE(fresh->Reload());

  EXPECT_FALSE(Layer::OpenDetached(PathOf("missing.usda")));
  files::replace_atomically(path, "#usda 1.0\ndef \"\n");
  EXPECT_THROW(Layer::OpenDetached(path), Error);
}

TEST_F(LayerTest, ReloadReadsTheFileAgainOnlyWhenItIsNoLongerTheOneRead) {
  std::string path = PathOf("twin.usda");
  const auto layer_with = [](const std::string& prim) { return "#usda 1.0\n\ndef \"" + prim + "\"\n{\n}\n\n"; };
  files::replace_atomically(path, layer_with("A"));
  auto layer = Layer::FindOrOpen(path);
  auto has = [&](const char* prim) { return layer->GetPrimAtPath(Path(std::string("/") + prim)) != nullptr; };
  EXPECT_FALSE(layer->Reload());

  // Another writer replaces the file: same object, new content; even identical bytes are a new file.
  files::replace_atomically(path, layer_with("B"));
  EXPECT_TRUE(layer->Reload());
  EXPECT_TRUE(has("B"));
  EXPECT_FALSE(has("A"));
  EXPECT_EQ(Layer::Find(path), layer);
  files::replace_atomically(path, layer_with("B"));
  EXPECT_TRUE(layer->Reload());
  EXPECT_FALSE(layer->Reload());

  // Our own save is the file the layer holds; unsaved edits are dropped.
  PrimSpec::New(layer, "C", Specifier::Def);
  layer->Save();
  EXPECT_FALSE(layer->Reload());
  PrimSpec::New(layer, "D", Specifier::Def);
  EXPECT_TRUE(layer->Reload());
  EXPECT_FALSE(has("D"));
  EXPECT_FALSE(layer->IsDirty());
  EXPECT_TRUE(layer->Reload(/*force=*/true));

  // A file that no longer reads, or is gone, raises and leaves the content as it was.
  files::replace_atomically(path, "#usda 1.0\ndef \"\n");
  EXPECT_THROW(layer->Reload(), Error);
  std::filesystem::remove(path);
  EXPECT_THROW(layer->Reload(), Error);
  EXPECT_TRUE(has("B") && has("C"));
  EXPECT_THROW(Layer::CreateAnonymous()->Reload(), Error);
}

TEST_F(LayerTest, SaveWritesOnlyEditedLayers) {
  std::string path = PathOf("twin.usda");
  const std::string authored = "#usda 1.0\n# a comment the writer would drop\ndef \"A\"\n{\n}\n";
  files::replace_atomically(path, authored);
  auto layer = Layer::FindOrOpen(path);
  layer->Save();
  EXPECT_EQ(files::read(path), authored);
  layer->GetPrimAtPath(Path("/A"))->SetDocumentation("d");
  layer->Save();
  EXPECT_EQ(files::read(path), "#usda 1.0\n\ndef \"A\" (\n    doc = \"d\"\n)\n{\n}\n\n");
}

TEST_F(LayerTest, AFailedSaveRaisesAndLeavesTheOldFileIntact) {
  std::string path = PathOf("twin.usda");
  const std::string before = "#usda 1.0\n\ndef \"A\"\n{\n}\n\n";
  files::replace_atomically(path, before);
  auto layer = Layer::FindOrOpen(path);
  auto prim = layer->GetPrimAtPath(Path("/A"));
  for (int i = 0; i < 50; ++i)
    AttributeSpec::New(prim, std::string("a").append(std::to_string(i)), T::Double)->SetDefaultValue(1.0);

  // A file-size limit below the new text makes the write fail, whoever runs the test.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(layer->Save(), Error);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(files::read(path), before);
  EXPECT_TRUE(layer->IsDirty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.root()), {}), 3)  // no temporary left
      << "home, workspace and twin.usda only";
  EXPECT_THROW(Layer::CreateAnonymous()->Save(), Error);
}

TEST_F(LayerTest, LargeLayersExportInPiecesAsTheirWholeText) {
  // Many pieces' worth of nested prims, where whether a blank line stands before a child
  // depends on what its parent wrote before it, possibly pieces ago.
  auto layer = Layer::CreateAnonymous();
  auto world = PrimSpec::New(layer, "World", Specifier::Def, "Xform");
  for (int i = 0; i < 4000; ++i) {
    auto part = PrimSpec::New(world, "Part_" + std::to_string(i), Specifier::Def);
    if (i % 3) AttributeSpec::New(part, "mass", T::Double)->SetDefaultValue(0.5 * i);
    PrimSpec::New(part, "Child", Specifier::Over);
  }
  std::string path = PathOf("pieces.usda");
  layer->Export(path);
  std::string whole = layer->ExportToString();
  EXPECT_GT(whole.size(), 5u * 64 * 1024);
  EXPECT_EQ(files::read(path), whole);
}

TEST_F(LayerTest, BinaryAndForeignFilesAreRefusedClearly) {
  std::string usdc = PathOf("model.usdc");
  files::replace_atomically(usdc, std::string("PXR-USDC\0\0\0", 11));
  try {
    Layer::FindOrOpen(usdc);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("binary .usdc"), std::string::npos) << e.what();
  }
  std::string text = PathOf("notes.usda");
  files::replace_atomically(text, "hello\n");
  EXPECT_THROW(Layer::FindOrOpen(text), Error);
  EXPECT_FALSE(Layer::Find(text));
}

TEST_F(LayerTest, FilesReadInPiecesReadAsTheirWholeText) {
  // Larger than the reader's window, with a triple-quoted string across many lines and the
  // window's edges, and the cookie line ended by CR LF.
  std::string text = "#usda 1.0 # cookie comment\r\n(\n    doc = \"\"\"";
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " \\\"\n";
  text += "\"\"\"\n)\n";
  for (int i = 0; i < 3000; ++i) {
    text += "def \"P" + std::to_string(i) + "\"\n{\n    string s = '''a\nb'''\n    double d = " +
            std::to_string(i) + "\n}\n";
  }
  std::string path = PathOf("big.usda");
  files::replace_atomically(path, text);
  auto from_file = Layer::FindOrOpen(path);
  auto from_text = Layer::CreateAnonymous();
  from_text->ImportFromString(text);
  EXPECT_GT(text.size(), 400000u);
  EXPECT_EQ(from_file->ExportToString(), from_text->ExportToString());
  EXPECT_EQ(from_file->GetRootPrims().size(), 3000u);
  EXPECT_NE(from_file->GetDocumentation().find("line 19999 \"\n"), std::string::npos);
  files::replace_atomically(path, text + "def \"Bad\" {\n");
  from_file.reset();
  try {
    Layer::FindOrOpen(path);
    FAIL();
  } catch (const Error& e) {
    // 2 header lines, the doc's 20,001, ")", 6 lines per prim, the bad prim, then the end.
    EXPECT_NE(std::string(e.what()).find(": line 38006: "), std::string::npos) << e.what();
  }
}

TEST_F(LayerTest, AFileOfOneVeryLongLineReadsAsItsWholeText) {
  // A results history as a save writes it: one line of many megabytes, with values after it.
  std::vector<std::string> history;
  for (int i = 0; i < 60000; ++i) history.push_back("2026-04-10T17:00:" + std::to_string(i) + "|cd=0.29|note=\"q\"\\");
  auto layer = Layer::CreateAnonymous();
  auto car = PrimSpec::New(layer, "car", Specifier::Over);
  AttributeSpec::New(car, "resultsHistory", T::StringArray)->SetDefaultValue(history);
  AttributeSpec::New(car, "velmor:current:cd", T::Double)->SetDefaultValue(0.287);
  const std::string text = layer->ExportToString();
  const std::string path = PathOf("history.usda");
  files::replace_atomically(path, text);
  std::size_t longest = 0;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    longest = std::max(longest, end - at);
  }
  ASSERT_GT(longest, 2'000'000u);

  auto read = Layer::FindOrOpen(path);
  EXPECT_EQ(read->ExportToString(), text);
  auto read_car = read->GetPrimAtPath(Path("/car"));
  ASSERT_TRUE(read_car);
  EXPECT_EQ(read_car->GetAttribute("resultsHistory")->GetDefaultValue(), Value(history));
  EXPECT_EQ(read_car->GetAttribute("velmor:current:cd")->GetDefaultValue(), Value(0.287));
}

// The line an error names, from the file read in pieces and from the whole text.
std::vector<std::string> error_lines(const std::string& path, const std::string& text) {
  std::vector<std::string> lines;
  files::replace_atomically(path, text);
  for (bool from_file : {true, false}) {
    try {
      from_file ? (void)Layer::FindOrOpen(path) : Layer::CreateAnonymous()->ImportFromString(text);
      lines.push_back("accepted");
    } catch (const Error& e) {
      std::string what = e.what();
      std::size_t at = what.find(": line ");
      lines.push_back(what.substr(at + 7, what.find(':', at + 7) - at - 7));
    }
  }
  return lines;
}

TEST_F(LayerTest, BlockCommentsAcrossTheReadersWindowKeepLineNumbers) {
  std::string comment = "/* opened on line 2";
  for (int i = 0; i < 30000; ++i) comment += "\n * / not yet closed " + std::to_string(i);
  std::string good = "#usda 1.0\n" + comment + " */ def \"A\" // ends the prim's line\n{\n}\n";
  std::string path = PathOf("commented.usda");
  files::replace_atomically(path, good);
  ASSERT_EQ(Layer::FindOrOpen(path)->ExportToString(), "#usda 1.0\n\ndef \"A\"\n{\n}\n\n");
  // Line 30002 holds the comment's end and the prim; the stray token follows its body.
  EXPECT_EQ(error_lines(path, good + "}\n"), (std::vector<std::string>{"30005", "30005"}));
  EXPECT_EQ(error_lines(path, "#usda 1.0\ndef \"A\"\n{\n}\n" + comment + "\n"),
            (std::vector<std::string>{"5", "5"}));
}

TEST_F(LayerTest, AnEscapedLineBreakInATripleQuotedStringIsOneLineHoweverItEnds) {
  std::string path = PathOf("escaped.usda");
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::Message() << "line end of " << eol.size() << " byte(s), first " << int{eol[0]});
    // The doc's second line is line 4; the stray "}" stands on line 6.
    const std::string text = "#usda 1.0\n(\n    doc = \"\"\"a\\" + eol + "b\"\"\"\n)\n}\n";
    EXPECT_EQ(error_lines(path, text), (std::vector<std::string>{"6", "6"}));
    auto layer = Layer::CreateAnonymous();
    layer->ImportFromString(text.substr(0, text.size() - 2));
    EXPECT_EQ(layer->GetDocumentation(), "a" + eol + "b");
  }
}

TEST_F(LayerTest, ManyPropertiesFieldsAndVariantsStayFindableByName) {
  std::string text = "#usda 1.0\ndef \"P\" (\n";
  for (int i = 0; i < 40; ++i) text += "    k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  text += "    doc = \"d\"\n)\n{\n";
  for (int i = 0; i < 40; ++i) text += "    double a" + std::to_string(i) + "\n";
  text += "    custom double a7 = 7\n";  // a redeclaration merges with the first
  for (int i = 0; i < 40; ++i) text += "    variantSet \"s\" = {\n        \"v" + std::to_string(i) + "\" {\n        }\n    }\n";
  text += "}\n";
  auto layer = Layer::CreateAnonymous();
  layer->ImportFromString(text);
  auto prim = layer->GetPrimAtPath(Path("/P"));
  EXPECT_EQ(prim->GetProperties().size(), 40u);
  EXPECT_TRUE(prim->GetAttribute("a7")->IsCustom());
  EXPECT_EQ(prim->GetAttribute("a7")->GetDefaultValue(), Value(7.0));
  EXPECT_EQ(prim->GetDocumentation(), "d");
  ASSERT_TRUE(prim->GetInfo("k39"));
  EXPECT_EQ(std::get<Unregistered>(*prim->GetInfo("k39")).text, "39");
  prim->ClearInfo("k0");
  EXPECT_FALSE(prim->GetInfo("k0"));
  EXPECT_TRUE(prim->GetInfo("k38"));
  ASSERT_EQ(prim->GetVariantSets().size(), 1u);
  EXPECT_EQ(prim->GetVariantSets()[0].variants.size(), 40u);
  EXPECT_THROW(AttributeSpec::New(prim, "a39", T::Double), Error);
  EXPECT_TRUE(prim->GetProperty("a39"));
  EXPECT_FALSE(prim->GetProperty("a40"));
  // A variant named twice in one set is refused, across statements as well.
  auto again = Layer::CreateAnonymous();
  EXPECT_THROW(again->ImportFromString(text + "over \"P\" {\n}\n"), Error);  // duplicate prim
  std::string twice = "#usda 1.0\ndef \"Q\"\n{\n    variantSet \"s\" = {\n        \"v\" {\n        }\n    }\n"
                      "    variantSet \"s\" = {\n        \"v\" {\n        }\n    }\n}\n";
  EXPECT_THROW(again->ImportFromString(twice), Error);
}

TEST_F(LayerTest, SublayerEditsKeepOffsets) {
  auto layer = Layer::CreateAnonymous();
  layer->ImportFromString("#usda 1.0\n(\n    subLayers = [@a.usda@ (offset = 10; scale = 2), @b.usda@]\n)\n");
  layer->InsertSubLayerPath("c.usda");
  layer->InsertSubLayerPath("first.usda", 0);
  EXPECT_EQ(layer->GetSubLayerPaths(), (std::vector<std::string>{"first.usda", "a.usda", "b.usda", "c.usda"}));
  layer->SetSubLayerPaths({"b.usda", "a.usda"});
  EXPECT_EQ(layer->ExportToString(),
            "#usda 1.0\n(\n    subLayers = [\n        @b.usda@,\n        @a.usda@ (offset = 10; scale = 2)\n"
            "    ]\n)\n\n");
}

struct WrittenForm {
  const char* input;
  const char* written;
};

// `input` is written as `written`, which reads back to itself.
void ExpectWrittenAs(const WrittenForm& c) {
  auto layer = Layer::CreateAnonymous();
  layer->ImportFromString(c.input);
  std::string written = layer->ExportToString();
  EXPECT_EQ(written, c.written) << c.input;
  layer->ImportFromString(written);
  EXPECT_EQ(layer->ExportToString(), written);
}

// Forms the conformance layers do not hold, each as OpenUSD writes it.
TEST_F(LayerTest, ReordersAndSubstitutionsAreWrittenAsOpenUsdWritesThem) {
  const WrittenForm cases[] = {
      // A reorder of fewer than two names orders nothing and is not written.
      {"#usda 1.0\nreorder rootPrims = [\"A\"]\ndef \"A\"\n{\n    reorder properties = \"x\"\n"
       "    reorder nameChildren = []\n    double x\n}\n",
       "#usda 1.0\n\ndef \"A\"\n{\n    double x\n}\n\n"},
      {"#usda 1.0\nreorder rootPrims = [\"B\", \"A\"]\n",
       "#usda 1.0\n\nreorder rootPrims = [\"B\", \"A\"]\n\n"},
      // Substitution pairs are separated by ", " at the end of each line but the last.
      {"#usda 1.0\ndef \"A\" (\n    prefixSubstitutions = {\"b\": \"2\", \"a\": \"1\"}\n"
       "    suffixSubstitutions = {\"s\": \"t\"}\n)\n{\n}\n",
       "#usda 1.0\n\ndef \"A\" (\n    prefixSubstitutions = {\n        \"a\": \"1\", \n        \"b\": \"2\"\n    }\n"
       "    suffixSubstitutions = {\n        \"s\": \"t\"\n    }\n)\n{\n}\n\n"},
  };
  for (const WrittenForm& c : cases) ExpectWrittenAs(c);
}

// Metadata the conformance layers hold in one form only, in the others OpenUSD writes.
TEST_F(LayerTest, MetadataIsWrittenInEveryFormAsOpenUsdWritesIt) {
  const WrittenForm cases[] = {
      // An internal arc to the default prim, alone in brackets, is written as any single item.
      {"#usda 1.0\ndef \"A\" (\n    append references = [<>]\n)\n{\n}\n",
       "#usda 1.0\n\ndef \"A\" (\n    append references = <>\n)\n{\n}\n\n"},
      // A single item over several lines stands in brackets, for each kind of edit; an empty
      // customData is no customData.
      {"#usda 1.0\ndef \"A\" (\n    delete references = </B> (customData = {int k = 1})\n"
       "    append references = [@b.usda@ (customData = {})]\n)\n{\n}\n",
       "#usda 1.0\n\ndef \"A\" (\n    delete references = [\n        </B> (\n            customData = {\n"
       "                int k = 1\n            }\n        )\n    ]\n    append references = @b.usda@\n)\n{\n}\n\n"},
      // Dictionary keys: bare when ASCII words (keywords too), else quoted, escapes kept.
      {"#usda 1.0\n(\n    customLayerData = {\n        int def = 1\n        int None = 2\n        int inf = 3\n"
       "        int \"\" = 4\n        int \"a\\\"b\" = 5\n        int \"tab\\there\" = 6\n        int \"b\\\\s\" = 7\n"
       "        int \xc3\xa9t\xc3\xa9 = 8\n    }\n)\n",
       "#usda 1.0\n(\n    customLayerData = {\n        int \"\" = 4\n        int None = 2\n        int 'a\"b' = 5\n"
       "        int \"b\\\\s\" = 7\n        int def = 1\n        int inf = 3\n        int \"tab\\there\" = 6\n"
       "        int \"\xc3\xa9t\xc3\xa9\" = 8\n    }\n)\n\n"},
      // Numbers of fields the layer does not know, as the integers and doubles OpenUSD reads.
      {"#usda 1.0\ndef \"A\" (\n    a = 007\n    b = 0.0000001\n    c = 100000000000000000000.0\n"
       "    d = 123456789012345678901234567890\n    e = 1e400\n    f = [1, -2.0, [3.0, 4]]\n    g = (1.50, -00, 00)\n"
       "    h = 18446744073709551615\n    i = -9223372036854775808\n    j = 18446744073709551616\n"
       "    k = -9223372036854775809\n    l = \"1.0\"\n    m = -inf\n    n = 1e15\n    o = 1e-6\n"
       "    p = 123456789012345.6\n    prepend q = [2.50, 1E+02]\n)\n{\n}\n",
       "#usda 1.0\n\ndef \"A\" (\n    a = 7\n    b = 1e-7\n    c = 1e20\n    d = 1.2345678901234568e29\n"
       "    e = inf\n    f = [1, -2, [3, 4]]\n    g = (1.5, -0, 0)\n    h = 18446744073709551615\n"
       "    i = -9223372036854775808\n    j = 1.8446744073709552e19\n    k = -9.223372036854776e18\n"
       "    l = \"1.0\"\n    m = -inf\n    n = 1e15\n    o = 0.000001\n    p = 123456789012345.6\n"
       "    prepend q = [2.5, 100]\n)\n{\n}\n\n"},
  };
  for (const WrittenForm& c : cases) ExpectWrittenAs(c);
}

struct RefusedForm {
  const char* input;
  int line;
};

TEST_F(LayerTest, LayersOpenUsdRefusesAreRefusedWithTheLine) {
  const RefusedForm cases[] = {
      // Another layer's default prim is named by leaving the prim path out, not by "<>".
      {"#usda 1.0\ndef \"A\" (\n    references = [\n        @./a.usda@<>\n    ]\n)\n{\n}\n", 4},
      // A list of a field the layer does not know holds no empty list, at any depth.
      {"#usda 1.0\ndef \"A\" (\n    x = [1, []]\n)\n{\n}\n", 3},
      {"#usda 1.0\ndef \"A\" (\n    x = [(1, 2),\n        [[\n        ]]]\n)\n{\n}\n", 4},
  };
  for (const RefusedForm& c : cases) {
    auto layer = Layer::CreateAnonymous();
    try {
      layer->ImportFromString(c.input);
      ADD_FAILURE() << "accepted: " << c.input;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(": line " + std::to_string(c.line) + ": "), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace velmor::usd
