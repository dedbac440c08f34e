// The stage: a twin's layer stack composed as OpenUSD composes it, and authoring into the
// root layer as the run records and releases do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "support/temp_home.hpp"
#include "velmor/support/files.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::usd {
namespace {

namespace T = ValueTypeNames;

class StageTest : public testing::Test {
 protected:
  // Writes `text` (after the "#usda 1.0" line) to `name` below the temporary directory.
  std::string Write(const std::string& name, const std::string& text) {
    auto path = home_.root() / "car" / name;
    std::filesystem::create_directories(path.parent_path());
    files::replace_atomically(path, "#usda 1.0\n" + text);
    return path.string();
  }
  std::string Root() const { return (home_.root() / "car" / "car.usda").string(); }
  static std::vector<std::string> Names(const std::vector<Prim>& prims) {
    std::vector<std::string> names;
    for (const Prim& p : prims) names.push_back(p.GetName());
    return names;
  }
  static std::vector<std::string> Names(const std::vector<Attribute>& attributes) {
    std::vector<std::string> names;
    for (const Attribute& a : attributes) names.push_back(a.GetName());
    return names;
  }

  testkit::TempHome home_;
};

TEST_F(StageTest, TheStrongestOpinionWinsAcrossNestedSublayers) {
  Write("car.usda", "(\n defaultPrim = \"car\"\n subLayers = [@layers/prototype.usda@, @./layers/design_intent.usda@]\n)\n"
                    "over \"car\" {\n double mass = 1\n}\n");
  Write("layers/prototype.usda", "(\n subLayers = [@nested/measured.usda@]\n)\n"
                                 "over \"car\" {\n double cd = 0.3\n double range = 400\n}\n");
  Write("layers/nested/measured.usda", "def Xform \"car\" {\n double cd = 0.4\n double lift = 0.1\n double range = 100\n}\n");
  Write("layers/design_intent.usda", "def \"car\" {\n double cd = 0.5\n double lift = 0.2\n double mass = 9\n double width = 2\n}\n");
  auto stage = Stage::Open(Root());
  std::vector<std::string> stack;
  for (const auto& layer : stage->GetLayerStack()) {
    stack.push_back(std::filesystem::path(layer->GetRealPath()).lexically_relative(home_.root() / "car").string());
  }
  EXPECT_EQ(stack, (std::vector<std::string>{"car.usda", "layers/prototype.usda", "layers/nested/measured.usda",
                                              "layers/design_intent.usda"}));
  Prim car = stage->GetDefaultPrim();
  ASSERT_TRUE(car);
  EXPECT_EQ(car.GetTypeName(), "Xform");
  EXPECT_EQ(car.GetSpecifier(), Specifier::Def);
  EXPECT_EQ(car.GetAttribute("mass").Get(), Value(1.0));   // root
  EXPECT_EQ(car.GetAttribute("cd").Get(), Value(0.3));     // prototype over its own sublayer
  EXPECT_EQ(car.GetAttribute("lift").Get(), Value(0.1));   // nested sublayer over the next one
  EXPECT_EQ(car.GetAttribute("width").Get(), Value(2.0));  // only the weakest authors it
  // Authored attributes and the Xform's own, in dictionary order.
  EXPECT_EQ(Names(car.GetAttributes()),
            (std::vector<std::string>{"cd", "lift", "mass", "purpose", "range", "visibility", "width", "xformOpOrder"}));
  EXPECT_TRUE(stage->GetCompositionErrors().empty());
}

TEST_F(StageTest, ValueResolutionAtTheDefaultTime) {
  Write("car.usda", "(\n defaultPrim = \"car\"\n subLayers = [@weak.usda@]\n)\n"
                    "def Xform \"car\" {\n"
                    " double blocked = None\n"
                    " float sampled.timeSamples = { 1: 2 }\n"
                    " token visibility = \"invisible\"\n"
                    " uniform token purpose = None\n"
                    " double declared (\n doc = \"\"\n )\n"
                    " string label = \"strong\" (\n doc = \"from the root\"\n )\n"
                    " Bogus unknown = 1\n Bogus unknownSampled.timeSamples = { 1: (2, 3) }\n"
                    " PointIndex index = 5\n"
                    "}\n");
  Write("weak.usda", "over \"car\" {\n double blocked = 7\n float sampled = 3\n double declared = 4\n"
                     " string label = \"weak\" (\n doc = \"weak doc\"\n )\n int other.timeSamples = { 1: 1 }\n}\n");
  auto car = Stage::Open(Root())->GetDefaultPrim();
  struct Case {
    const char* name;
    bool has_value, authored;
    ResolveInfoSource source;
    Value value;
  };
  const Case cases[] = {
      {"blocked", false, false, ResolveInfoSource::None, Value()},
      // Time samples are not consulted at the default time: the weaker default is the value.
      {"sampled", true, true, ResolveInfoSource::Default, Value(3.0f)},
      {"other", true, true, ResolveInfoSource::None, Value()},
      {"visibility", true, true, ResolveInfoSource::Default, Value::Token("invisible")},
      // A block stops the search: the schema's fallback does not apply.
      {"purpose", false, false, ResolveInfoSource::None, Value()},
      {"xformOpOrder", false, false, ResolveInfoSource::None, Value()},
      {"declared", true, true, ResolveInfoSource::Default, Value(4.0)},
      {"label", true, true, ResolveInfoSource::Default, Value("strong")},
      // Values of a type name the registry does not know are kept for writing back only.
      {"unknown", false, false, ResolveInfoSource::None, Value()},
      {"unknownSampled", false, false, ResolveInfoSource::None, Value()},
      {"index", true, true, ResolveInfoSource::Default,
       Value::FromInts(*ValueTypeName::Find("PointIndex"), {5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attribute a = car.GetAttribute(c.name);
    ASSERT_TRUE(a.IsValid());
    EXPECT_EQ(a.HasValue(), c.has_value);
    EXPECT_EQ(a.HasAuthoredValue(), c.authored);
    EXPECT_EQ(a.GetResolveInfoSource(), c.source);
    EXPECT_EQ(a.Get(), c.value);
  }
  EXPECT_EQ(car.GetAttribute("label").GetDocumentation(), "from the root");
  EXPECT_TRUE(car.GetAttribute("declared").HasAuthoredDocumentation());
  EXPECT_EQ(car.GetAttribute("declared").GetDocumentation(), "");
  EXPECT_FALSE(car.GetAttribute("visibility").HasAuthoredDocumentation());
  EXPECT_EQ(car.GetAttribute("purpose").GetTypeNameText(), "token");
  EXPECT_EQ(car.GetAttribute("xformOpOrder").GetTypeNameText(), "token[]");
  EXPECT_FALSE(car.GetAttribute("nothing").IsValid());
  EXPECT_EQ(car.GetAttribute("unknown").GetTypeNameText(), "Bogus");
  std::string written = Layer::FindOrOpen(Root())->ExportToString();
  EXPECT_NE(written.find("    Bogus unknown = 1\n    Bogus unknownSampled.timeSamples = {\n        1: (2, 3),\n"),
            std::string::npos) << written;
  EXPECT_THROW(car.GetAttribute("unknown").Set(Value(1.0)), Error);
  EXPECT_EQ(car.GetAttribute("index").GetTypeNameText(), "PointIndex");
  EXPECT_EQ(car.GetAttribute("index").Get().GetInt(), 5);
}

// The attributes with their specs gathered in one pass answer as the attributes asked one by one
// (and Read hands out the held value as they do):
// across layers (one spec, two, more than two), with blocks, time samples, documentation, types
// unknown to the registry, the type's definitions, a relationship that hides an attribute of its
// name, `reorder properties`, and prims of few and of many properties.
TEST_F(StageTest, AttributeStacksAnswerAsTheirAttributes) {
  std::string many_strong, many_weak;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3) many_strong += " double velmor:current:kpi_" + n + " = " + n + "\n";
    if (i % 2) many_weak += " double velmor:current:kpi_" + n + " = 1 (\n doc = \"kpi " + n + "\"\n )\n";
    many_weak += " int velmor:target:kpi_" + n + "_tol = " + n + "\n";
  }
  Write("car.usda", "(\n defaultPrim = \"car\"\n subLayers = [@mid.usda@, @weak.usda@]\n)\n"
                    "def Xform \"car\" {\n"
                    " reorder properties = [\"width\", \"blocked\"]\n"
                    " double blocked = None\n float sampled.timeSamples = { 1: 2 }\n"
                    " rel hidden\n string label = \"strong\" (\n doc = \"from the root\"\n )\n"
                    " Bogus unknown = 1\n uniform token purpose = \"render\"\n"
                    "}\n"
                    "def Scope \"many\" {\n" + many_strong + "}\n"
                    "def \"plain\" {\n}\n");
  Write("mid.usda", "over \"car\" {\n double blocked = 7\n double hidden = 1\n string label = \"mid\"\n"
                    " double width = 2\n}\n"
                    "over \"many\" {\n" + many_weak + "}\n");
  Write("weak.usda", "over \"car\" {\n float sampled = 3\n string label = \"weak\" (\n doc = \"weak doc\"\n )\n"
                     " int other.timeSamples = { 1: 1 }\n double width = 3\n}\n");
  auto stage = Stage::Open(Root());
  for (const char* path : {"/car", "/many", "/plain"}) {
    SCOPED_TRACE(path);
    const Prim prim = stage->GetPrimAtPath(Path(path));
    const std::vector<Attribute> attributes = prim.GetAttributes();
    const std::vector<AttributeStack> stacks = prim.GetAttributeStacks();
    ASSERT_EQ(stacks.size(), attributes.size());
    for (std::size_t i = 0; i < stacks.size(); ++i) {
      const Attribute& a = attributes[i];
      const AttributeStack& s = stacks[i];
      SCOPED_TRACE(a.GetName());
      ASSERT_EQ(s.GetName(), a.GetName());
      EXPECT_EQ(s.GetTypeName(), a.GetTypeName());
      EXPECT_EQ(s.GetTypeNameText(), a.GetTypeNameText());
      EXPECT_EQ(s.HasAuthoredValue(), a.HasAuthoredValue());
      EXPECT_EQ(s.Get(), a.Get());
      // Both hand out the value where a layer or the type's definition holds it, not a copy.
      if (!s.Get().IsEmpty()) a.Read([&](const Value& held) { EXPECT_EQ(&held, &s.Get()); });
      EXPECT_EQ(s.GetDocumentation(), a.GetDocumentation());
      std::size_t authored = 0;
      for (const PrimSpecHandle& spec : stage->GetPrimStack(Path(path))) authored += spec->GetAttribute(a.GetName()) != nullptr;
      EXPECT_EQ(s.GetSpecs().size(), authored);
      for (const AttributeSpec* spec : s.GetSpecs()) EXPECT_EQ(spec->GetName(), a.GetName());
    }
  }
  // Each named item of the reorder takes along the unnamed ones after it in dictionary order; the
  // relationship hides the weaker attribute of its name.
  std::vector<std::string> names;
  std::size_t most_specs = 0;
  for (const AttributeStack& s : stage->GetDefaultPrim().GetAttributeStacks()) {
    names.emplace_back(s.GetName());
    most_specs = std::max(most_specs, s.GetSpecs().size());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"width", "xformOpOrder", "blocked", "label", "other", "purpose", "sampled",
                                             "unknown", "visibility"}));
  EXPECT_EQ(most_specs, 3u);  // label, in all three layers
}

TEST_F(StageTest, FallbacksOfTheTypedPrims) {
  Write("car.usda", "def Scope \"s\" { }\ndef \"plain\" { }\ndef Xform \"x\" { }\n");
  auto stage = Stage::Open(Root());
  Prim scope = stage->GetPrimAtPath(Path("/s"));
  EXPECT_EQ(Names(scope.GetAttributes()), (std::vector<std::string>{"purpose", "visibility"}));
  EXPECT_EQ(scope.GetAttribute("purpose").Get(), Value::Token("default"));
  EXPECT_EQ(scope.GetAttribute("visibility").Get(), Value::Token("inherited"));
  EXPECT_EQ(scope.GetAttribute("visibility").GetResolveInfoSource(), ResolveInfoSource::Fallback);
  EXPECT_FALSE(scope.GetAttribute("visibility").HasAuthoredValue());
  EXPECT_TRUE(stage->GetPrimAtPath(Path("/plain")).GetAttributes().empty());
  EXPECT_FALSE(stage->GetPrimAtPath(Path("/x")).GetAttribute("xformOpOrder").HasValue());
}

TEST_F(StageTest, ValidDefinedAndListedPrims) {
  Write("car.usda", "(\n subLayers = [@weak.usda@]\n)\n"
                    "over \"onlyOver\" { }\n"
                    "def \"car\" {\n"
                    " reorder nameChildren = [\"B\", \"A\"]\n"
                    " def \"A\" { }\n over \"C\" { }\n def \"Off\" (\n active = false\n ) { }\n"
                    " class \"Abstract\" { }\n"
                    "}\n");
  Write("weak.usda", "def \"car\" {\n def \"Z\" { }\n def \"A\" { }\n def \"B\" { }\n def \"C\" { }\n"
                     " def \"Off\" { def \"Inside\" { } }\n over \"Ghost\" { }\n}\n");
  auto stage = Stage::Open(Root());
  Prim over = stage->GetPrimAtPath(Path("/onlyOver"));
  EXPECT_TRUE(over.IsValid());
  EXPECT_FALSE(over.IsDefined());
  EXPECT_FALSE(stage->GetPrimAtPath(Path("/missing")).IsValid());
  Prim car = stage->GetPrimAtPath(Path("/car"));
  // Names gathered from the weakest layer to the strongest (Z A B C Off Ghost Abstract), the
  // root's reorder applied (B takes along the names after it up to A); the inactive,
  // undefined-only and abstract children are left out.
  EXPECT_EQ(Names(car.GetChildren()), (std::vector<std::string>{"Z", "B", "C", "A"}));
  EXPECT_FALSE(car.GetChild("Off").IsActive());
  // An inactive prim is on the stage; its descendants are not composed, so no prim is there.
  EXPECT_TRUE(stage->GetPrimAtPath(Path("/car/Off")).IsValid());
  EXPECT_FALSE(stage->GetPrimAtPath(Path("/car/Off/Inside")).IsValid());
  EXPECT_FALSE(car.GetChild("Off").GetChild("Inside").IsValid());
  EXPECT_TRUE(car.GetChild("Abstract").IsAbstract());
  EXPECT_FALSE(car.GetChild("Ghost").IsDefined());
  EXPECT_TRUE(car.GetChild("Ghost").IsValid());
}

TEST_F(StageTest, DefaultPrimComesFromTheRootLayerOnly) {
  Write("car.usda", "(\n defaultPrim = \"Missing\"\n subLayers = [@weak.usda@]\n)\ndef \"car\" { }\n");
  Write("weak.usda", "(\n defaultPrim = \"car\"\n)\n");
  EXPECT_FALSE(Stage::Open(Root())->GetDefaultPrim());
  Write("car.usda", "(\n subLayers = [@weak.usda@]\n)\ndef \"car\" { }\n");
  EXPECT_FALSE(Stage::Open(Root())->GetDefaultPrim());
}

TEST_F(StageTest, MissingUnreadableAndCyclicSublayersAreSkipped) {
  Write("car.usda", "(\n defaultPrim = \"car\"\n subLayers = [@gone.usda@, @bad.usda@, @a.usda@, @b.usda@]\n)\n"
                    "def \"car\" { }\n");
  Write("bad.usda", "def \"car\" {\n");
  Write("a.usda", "(\n subLayers = [@car.usda@, @a.usda@, @b.usda@]\n)\nover \"car\" {\n double x = 1\n}\n");
  Write("b.usda", "over \"car\" {\n double y = 2\n}\n");
  auto stage = Stage::Open(Root());
  std::vector<std::string> stack;
  for (const auto& layer : stage->GetLayerStack()) stack.push_back(std::filesystem::path(layer->GetRealPath()).filename());
  // b.usda is reached twice, as a sublayer of a.usda and of the root: no cycle, listed twice.
  EXPECT_EQ(stack, (std::vector<std::string>{"car.usda", "a.usda", "b.usda", "b.usda"}));
  ASSERT_EQ(stage->GetCompositionErrors().size(), 4u);
  EXPECT_NE(stage->GetCompositionErrors()[0].find("gone.usda"), std::string::npos);
  EXPECT_NE(stage->GetCompositionErrors()[1].find("bad.usda: line 3: syntax error"), std::string::npos);
  EXPECT_NE(stage->GetCompositionErrors()[2].find("cycle"), std::string::npos);
  EXPECT_EQ(stage->GetDefaultPrim().GetAttribute("y").Get(), Value(2.0));
}

TEST_F(StageTest, RootsThatDoNotReadAreErrors) {
  EXPECT_THROW(Stage::Open(Root()), Error);
  Write("car.usda", "");
  files::replace_atomically(Root(), std::string("PXR-USDC", 8));
  EXPECT_THROW(Stage::Open(Root()), Error);
}

TEST_F(StageTest, AuthoringARecordThroughAStage) {
  std::filesystem::create_directories(home_.root() / "car");
  auto layer = Layer::CreateNew(Root());
  auto stage = Stage::Open(layer);
  Prim car = stage->DefinePrim(Path("/car"), "Xform");
  Prim run = stage->DefinePrim(Path("/car/SimulationRuns/run_1"), "Scope");
  EXPECT_TRUE(run.IsDefined());
  EXPECT_EQ(stage->GetPrimAtPath(Path("/car/SimulationRuns")).GetTypeName(), "");
  run.CreateAttribute("velmor:run:domain", T::String).Set(Value("aero"));
  run.CreateAttribute("velmor:run:cells", T::Int).Set(Value(2.0));  // cast
  Attribute flag = run.CreateAttribute("velmor:run:converged", T::Bool);
  flag.Set(true);
  flag.SetDocumentation("did it converge");
  EXPECT_EQ(run.CreateAttribute("velmor:run:domain", T::Double).GetTypeName(), T::String);  // taken unchanged
  EXPECT_THROW(run.CreateAttribute("bad name", T::String), Error);
  EXPECT_THROW(run.CreateAttribute("velmor:run:x", T::Int).Set(Value("text")), Error);
  EXPECT_THROW(stage->SetDefaultPrim(run), Error);
  stage->SetDefaultPrim(car);
  // Setting a fallback-only schema attribute authors it, with the schema's type; creating one
  // takes the definition whatever is asked (purpose is uniform, not custom).
  car.GetAttribute("visibility").Set(Value::Token("invisible"));
  car.CreateAttribute("purpose", T::String, true, Variability::Varying).Set(Value::Token("render"));
  layer->Save();
  EXPECT_EQ(files::read(Root()),
            "#usda 1.0\n"
            "(\n"
            "    defaultPrim = \"car\"\n"
            ")\n"
            "\n"
            "def Xform \"car\"\n"
            "{\n"
            "    uniform token purpose = \"render\"\n"
            "    token visibility = \"invisible\"\n"
            "\n"
            "    def \"SimulationRuns\"\n"
            "    {\n"
            "        def Scope \"run_1\"\n"
            "        {\n"
            "            custom int velmor:run:cells = 2\n"
            "            custom bool velmor:run:converged = 1 (\n"
            "                doc = \"did it converge\"\n"
            "            )\n"
            "            custom string velmor:run:domain = \"aero\"\n"
            "            custom int velmor:run:x\n"
            "        }\n"
            "    }\n"
            "}\n"
            "\n");
}

TEST_F(StageTest, DefinePrimTurnsOversIntoDefsAndAddsOversForDefinedAncestors) {
  Write("car.usda", "(\n subLayers = [@weak.usda@]\n)\nover \"a\" { over \"b\" { } }\n");
  Write("weak.usda", "def Xform \"w\" { }\n");
  auto stage = Stage::Open(Root());
  stage->DefinePrim(Path("/a/b/c"));
  stage->DefinePrim(Path("/w/child"), "Scope");
  EXPECT_EQ(stage->GetRootLayer()->ExportToString(),
            "#usda 1.0\n(\n    subLayers = [\n        @weak.usda@\n    ]\n)\n\n"
            "def \"a\"\n{\n    def \"b\"\n    {\n        def \"c\"\n        {\n        }\n    }\n}\n\n"
            "over \"w\"\n{\n    def Scope \"child\"\n    {\n    }\n}\n\n");
  EXPECT_THROW(stage->DefinePrim(Path("/w.attr")), Error);
}

// A detached stage reads every layer of its stack now, each file once, and registers none.
TEST_F(StageTest, ADetachedStageReadsItsWholeStackAndSharesNoLayer) {
  Write("car.usda", "(\n defaultPrim = \"car\"\n subLayers = [@a.usda@, @b.usda@]\n)\ndef \"car\" { }\n");
  Write("a.usda", "(\n subLayers = [@car.usda@, @b.usda@]\n)\nover \"car\" {\n double x = 1\n}\n");
  std::string b = Write("b.usda", "over \"car\" {\n double y = 2\n}\n");
  LayerHandle held = Layer::FindOrOpen(b);
  Write("b.usda", "over \"car\" {\n double y = 3\n}\n");

  auto stage = Stage::OpenDetached(Root());
  std::vector<LayerHandle> stack = stage->GetLayerStack();
  ASSERT_EQ(stack.size(), 4u);  // car, a, b, b
  for (const LayerHandle& layer : stack) {
    EXPECT_TRUE(layer->IsDetached()) << layer->GetRealPath();
    EXPECT_NE(Layer::Find(layer->GetRealPath()), layer) << layer->GetRealPath();
  }
  EXPECT_EQ(stack[2], stack[3]) << "one object per file within the stack";
  EXPECT_NE(stage->GetCompositionErrors()[0].find("cycle"), std::string::npos);
  EXPECT_EQ(stage->GetDefaultPrim().GetAttribute("y").Get(), Value(3.0));
  EXPECT_EQ(Stage::Open(held)->GetPseudoRoot().GetChild("car").GetAttribute("y").Get(), Value(2.0));
  EXPECT_THROW(Stage::OpenDetached((home_.root() / "none.usda").string()), Error);
}

// The stack follows every change of the sublayer list of a layer in it, and keeps the layer
// objects it held (with their unsaved edits).
TEST_F(StageTest, TheStackIsComposedAgainWhenASublayerListChanges) {
  struct Case {
    const char* what;
    std::function<void(Stage&)> change;
    std::vector<std::string> stack, children;
    Value x;  // the composed x of /car: a's unsaved 2 where a.usda is the strongest to author it
  };
  const auto root = [](Stage& s) { return s.GetRootLayer(); };
  const auto layer = [](Stage& s, std::size_t i) { return s.GetLayerStack().at(i); };
  const std::vector<Case> cases = {
      {"root list replaced", [&](Stage& s) { root(s)->SetSubLayerPaths({"c.usda", "a.usda"}); },
       {"car.usda", "c.usda", "a.usda"}, {"truck"}, Value(3.0)},
      {"root list grown", [&](Stage& s) { root(s)->InsertSubLayerPath("c.usda", 0); },
       {"car.usda", "c.usda", "a.usda", "b.usda"}, {"car", "truck"}, Value(3.0)},
      {"a sublayer's list", [&](Stage& s) { layer(s, 1)->SetSubLayerPaths({"c.usda"}); },
       {"car.usda", "a.usda", "c.usda", "b.usda"}, {"car", "truck"}, Value(2.0)},
      {"root cleared", [&](Stage& s) { root(s)->Clear(); }, {"car.usda"}, {}, Value()},
      {"root imported", [&](Stage& s) { root(s)->ImportFromString("#usda 1.0\n(\n subLayers = [@b.usda@]\n)\n"); },
       {"car.usda", "b.usda"}, {"car"}, Value()},
  };
  for (bool detached : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (detached ? ", detached" : ""));
      Write("car.usda", "(\n subLayers = [@a.usda@, @b.usda@]\n)\n");
      Write("a.usda", "over \"car\" {\n double x = 1\n}\n");
      Write("b.usda", "def \"car\" { }\n");
      Write("c.usda", "over \"car\" {\n double x = 3\n}\ndef \"truck\" { }\n");
      auto stage = detached ? Stage::OpenDetached(Root()) : Stage::Open(Root());
      Prim car = stage->GetPrimAtPath(Path("/car"));
      ASSERT_TRUE(car);
      LayerHandle a = stage->GetLayerStack()[1];
      a->GetPrimAtPath(Path("/car"))->GetAttribute("x")->SetDefaultValue(Value(2.0));  // unsaved

      c.change(*stage);
      std::vector<std::string> names;
      for (const LayerHandle& l : stage->GetLayerStack()) {
        names.push_back(std::filesystem::path(l->GetRealPath()).filename());
        EXPECT_EQ(l->IsDetached(), detached);
        if (l->GetRealPath() == a->GetRealPath()) {
          EXPECT_EQ(l, a) << "the held object stays";
        }
      }
      EXPECT_EQ(names, c.stack);
      EXPECT_EQ(Names(stage->GetPseudoRoot().GetChildren()), c.children);
      EXPECT_EQ(car.GetAttribute("x").Get(), c.x);
    }
  }
}

// What the stage keeps per prim must follow every change of its layers: edits through spec
// handles in any layer of the stack, a reload of a replaced file, a clear, an import.
TEST_F(StageTest, ComposedPrimsFollowEditsReloadsAndClears) {
  Write("car.usda", "(\n subLayers = [@weak.usda@]\n)\ndef \"car\" {\n double cd = 0.3\n}\n");
  std::string weak_file = Write("weak.usda", "def Xform \"car\" {\n double cd = 0.5\n double mass = 9\n}\n");
  auto stage = Stage::Open(Root());
  Prim car = stage->GetPrimAtPath(Path("/car"));
  Attribute cd = car.GetAttribute("cd");
  Attribute mass = car.GetAttribute("mass");
  ASSERT_EQ(cd.Get(), Value(0.3));
  ASSERT_EQ(car.GetTypeName(), "Xform");
  ASSERT_TRUE(Names(car.GetChildren()).empty());

  LayerHandle root = stage->GetRootLayer();
  LayerHandle weak = stage->GetLayerStack()[1];
  // Edits through spec handles, in the root and in a sublayer.
  PrimSpecHandle spec = root->GetPrimAtPath(Path("/car"));
  spec->SetTypeName("Scope");
  EXPECT_EQ(car.GetTypeName(), "Scope");
  PrimSpec::New(weak->GetPrimAtPath(Path("/car")), "wheel", Specifier::Def);
  EXPECT_EQ(Names(car.GetChildren()), std::vector<std::string>{"wheel"});
  weak->GetPrimAtPath(Path("/car/wheel"))->SetInfo("active", Value(false));
  EXPECT_TRUE(Names(car.GetChildren()).empty());
  EXPECT_FALSE(stage->GetPrimAtPath(Path("/car/wheel")).IsActive());
  spec->GetAttribute("cd")->SetDefaultValue(Value(0.25));
  EXPECT_EQ(cd.Get(), Value(0.25));

  // The sublayer's file replaced and reloaded: the stage sees the new content.
  files::replace_atomically(weak_file, "#usda 1.0\nclass \"car\" {\n double mass = 7\n}\ndef \"truck\" { }\n");
  ASSERT_TRUE(weak->Reload());
  EXPECT_EQ(mass.Get(), Value(7.0));
  EXPECT_TRUE(stage->GetPrimAtPath(Path("/truck")));
  EXPECT_FALSE(stage->GetPrimAtPath(Path("/car/wheel")));
  EXPECT_EQ(Names(stage->GetPseudoRoot().GetChildren()), (std::vector<std::string>{"car", "truck"}));

  // Cleared and imported again.
  weak->Clear();
  EXPECT_FALSE(mass.HasValue());
  EXPECT_FALSE(stage->GetPrimAtPath(Path("/truck")));
  root->Clear();
  EXPECT_FALSE(car.IsValid());
  EXPECT_FALSE(cd.IsValid());
  root->ImportFromString("#usda 1.0\ndef \"car\" {\n double cd = 0.1\n}\n");
  EXPECT_TRUE(car.IsValid());
  EXPECT_EQ(cd.Get(), Value(0.1));
  EXPECT_EQ(stage->GetPrimStack(Path("/car")).size(), 1u);
}

// Property edits keep what the stage composed for the prims, yet every read sees them.
TEST_F(StageTest, PropertiesEditedAfterCompositionAreSeen) {
  Write("car.usda", "(\n subLayers = [@weak.usda@]\n)\ndef Xform \"car\" {\n double cd = 0.3\n}\n");
  Write("weak.usda", "def \"car\" {\n def \"wheel\" { }\n}\n");
  auto stage = Stage::Open(Root());
  Prim car = stage->GetPrimAtPath(Path("/car"));
  ASSERT_EQ(Names(car.GetAttributes()), (std::vector<std::string>{"cd", "purpose", "visibility", "xformOpOrder"}));
  LayerHandle root = stage->GetRootLayer();
  PrimSpecHandle weak_car = stage->GetLayerStack()[1]->GetPrimAtPath(Path("/car"));

  AttributeSpec::New(weak_car, "mass", T::Double)->SetDefaultValue(Value(9.0));
  EXPECT_EQ(Names(car.GetAttributes()), (std::vector<std::string>{"cd", "mass", "purpose", "visibility", "xformOpOrder"}));
  EXPECT_EQ(car.GetAttribute("mass").Get(), Value(9.0));
  // A relationship in the stronger layer hides the weaker attribute of its name.
  RelationshipSpec::New(root->GetPrimAtPath(Path("/car")), "mass");
  EXPECT_EQ(Names(car.GetAttributes()), (std::vector<std::string>{"cd", "purpose", "visibility", "xformOpOrder"}));
  // Authored through the stage: the root layer's spec takes the value, the prims stay.
  car.CreateAttribute("velmor:note", T::String).Set(Value(std::string("n")));
  car.GetAttribute("purpose").Set(Value(std::string("render")));
  EXPECT_EQ(car.GetAttribute("velmor:note").Get(), Value(std::string("n")));
  EXPECT_EQ(car.GetAttribute("purpose").GetResolveInfoSource(), ResolveInfoSource::Default);
  EXPECT_EQ(root->GetAttributeAtPath(Path("/car.purpose"))->GetTypeNameText(), "token");
  EXPECT_EQ(Names(car.GetChildren()), std::vector<std::string>{"wheel"});
}

// Threads reading one stage at once share what it composes per prim: each sees every value.
TEST_F(StageTest, ThreadsReadingOneStage) {
  std::string text = "def \"car\" {\n";
  for (int i = 0; i < 20; ++i) text += " def \"part_" + std::to_string(i) + "\" {\n  double mass = " + std::to_string(i) + "\n }\n";
  Write("car.usda", text + "}\n");
  auto stage = Stage::Open(Root());
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        int i = 0;
        for (const Prim& part : stage->GetPrimAtPath(Path("/car")).GetChildren()) {
          const Value mass(static_cast<double>(i++));
          if (part.GetAttribute("mass").Get() != mass) ++wrong;
          const std::vector<AttributeStack> stacks = part.GetAttributeStacks();
          if (stacks.size() != 1 || stacks[0].GetName() != "mass" || stacks[0].Get() != mass) ++wrong;
        }
        if (i != 20) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The first reads after a change of the sublayer list compose the stack again, whichever
// threads make them at once.
TEST_F(StageTest, ThreadsReadingOneStageWhoseSublayersChanged) {
  std::string text = "over \"car\" {\n";
  for (int i = 0; i < 20; ++i) text += " def \"part_" + std::to_string(i) + "\" {\n  double mass = " + std::to_string(i) + "\n }\n";
  Write("car.usda", "(\n subLayers = [@a.usda@]\n)\ndef \"car\" { }\n");
  Write("a.usda", "def \"car\" { }\n");
  Write("b.usda", text + "}\n");
  for (bool detached : {false, true}) {
    auto stage = detached ? Stage::OpenDetached(Root()) : Stage::Open(Root());
    ASSERT_TRUE(stage->GetPrimAtPath(Path("/car")).GetChildren().empty());
    stage->GetRootLayer()->SetSubLayerPaths({"b.usda"});
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        int i = 0;
        for (const Prim& part : stage->GetPrimAtPath(Path("/car")).GetChildren()) {
          if (part.GetAttribute("mass").Get() != Value(static_cast<double>(i++))) ++wrong;
        }
        if (i != 20 || stage->GetLayerStack().size() != 2) ++wrong;
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
}  // namespace velmor::usd
