/*
 * Checks the provenance pieces that must give the same text and hash on every machine.
 * canonical_json turns a Value into compact text with sorted keys and fixed number forms, and
 * compute_run_fingerprint hashes that text for a mapping of the run's inputs.
 * build_provenance_record asks docker for the image digest, hashes the geometry files and stores
 * each fingerprint input, so the Record fixture can rebuild the fingerprint from the record alone.
 * with_attribution adds submitter and job keys without touching the fingerprint. Record tests
 * share a TempHome in UTC, and FakePrograms supplies docker's answers.
 */
#include "velmor/core/provenance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"
#include "support/testkit.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/files.hpp"

#include "velmor/support/errors.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::provenance {
namespace {

// These constants feed the float cases, where canonical_json writes bare nan, inf and -inf where
// strict JSON has no form for them.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Shared by the 1e300 and -1e300 cases below, which differ only in the leading minus sign.
const std::string kExact1e300 =
    "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375"
    "0804478640437044438328838781769425232353604305756447921847867069828483872009265758037378302"
    "3379478809005936895323497079994508111903896764088007465274278014249457925878882005684283811"
    "5669472196386865459400540160";

TEST(CanonicalJson, WorkedExamples) {
  struct Case {
    Value input;
    std::string expected;
  } cases[] = {
      {Mapping{{"b", 1}, {"a", List{1.5, 30.0, true, nullptr, "x\u00e9"}}},
       R"({"a":[1.5,30,true,null,"x\u00e9"],"b":1})"},
      {Mapping{{"z", 2}, {"\u00e9", 1}, {"B", 3}, {"a", 4}}, R"({"B":3,"a":4,"z":2,"\u00e9":1})"},
      {Mapping{{10, "a"}, {2, "b"}}, R"({"2":"b","10":"a"})"},
      {Mapping{{1.5, "x"}, {2, "y"}, {true, "z"}}, R"({"True":"z","1.5":"x","2":"y"})"},
      {Mapping{{"f", List{1e-7, -1e-7, -0.0, 0.0078125, 1e20, kNaN, kInf, -kInf}}},
       R"({"f":[0,-0,0,0.007812,100000000000000000000,nan,inf,-inf]})"},
      {Mapping{{"k", 0.1234567}, {"m", -2.5}, {"n", 5e-7}, {"o", 1.5e-05},
               {"p", 0.30000000000000004}, {"r", 30}, {"s", 30.0}},
       R"({"k":0.123457,"m":-2.5,"n":0,"o":0.000015,"p":0.3,"r":30,"s":30})"},
      {Mapping{{"q", "say \"hi\"\n\tpath/to\\x \x7f \U0001F600 \x01"}},
       R"({"q":"say \"hi\"\n\tpath/to\\x \u007f \ud83d\ude00 \u0001"})"},
      {List{"t", 1}, R"(["t",1])"},
      {Mapping{}, "{}"},
      {List{}, "[]"},
      {Mapping{{"d", Value::timestamp("2024-05-01")}}, R"({"d":"2024-05-01"})"},
  };
  // Streaming the expected text names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.input), c.expected) << c.expected;
}

// Traced cases: the sign of a NaN is dropped. Integers of any size print exactly.
// 0.0000005000000000001 rounds up to 0.000001. -0.0 prints "0", but a small negative such as -5e-7
// rounds to "-0" and keeps its sign. 123.4560 loses its trailing zero.
TEST(CanonicalJson, FloatsAndIntegers) {
  struct Case {
    Value input;
    std::string expected;
  } cases[] = {
      {-std::copysign(kNaN, -1.0), "nan"},
      {std::copysign(kNaN, -1.0), "nan"},
      {1e20, "100000000000000000000"},
      {Value::integer("100000000000000000000"), "100000000000000000000"},
      {Value::integer("-123456789012345678901234567890"), "-123456789012345678901234567890"},
      // The exact value, never an exponent: all 301 integer digits of 1e300.
      {1e300, kExact1e300},
      {-1e300, "-" + kExact1e300},
      {0.0000005000000000001, "0.000001"},
      {2.5e-6, "0.000003"},         // the exact value lies just above the tie
      {-0.0078125, "-0.007812"},   // an exact tie goes to even
      {123.4560, "123.456"},
      {-0.0, "0"},
      {-5e-7, "-0"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-7, "-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.input), c.expected) << c.expected;
  // 30 and 30.0, and 1.5e-05 and 0.000015, are one text.
  EXPECT_EQ(canonical_json(Mapping{{"x", 30}}), canonical_json(Mapping{{"x", 30.0}}));
  EXPECT_EQ(canonical_json(1.5e-05), canonical_json(0.000015));
}

// Sorting applies inside nested mappings, including mappings held in lists. List elements keep
// their order: [.., 3, 2] is not sorted.
TEST(CanonicalJson, KeysSortAtEveryLevelByTheirOwnOrder) {
  Value nested = Mapping{{"b", Mapping{{"y", 1}, {"x", List{Mapping{{"q", 1}, {"p", 2}}, 3, 2}}}},
                         {"a", 0}};
  EXPECT_EQ(canonical_json(nested), R"({"a":0,"b":{"x":[{"p":2,"q":1},3,2],"y":1}})");
  // true sorts as 1 among numbers; float keys keep their shortest text.
  Value numeric = Mapping{{2.5, "c"}, {true, "b"}, {-1, "a"}, {1e-05, "d"}, {1e16, "e"}, {30.0, "f"}};
  // Numeric keys order by value: -1 < 1e-05 < True < 2.5 < 30.0 < 1e16. Float keys are written in
  // their shortest form (30.0, 1e-05, 1e+16), unlike float values, which use the six-decimal form.
  EXPECT_EQ(canonical_json(numeric),
            R"({"-1":"a","1e-05":"d","True":"b","2.5":"c","30.0":"f","1e+16":"e"})");
  // A null key, and false and true keys, become the words None, False and True.
  EXPECT_EQ(canonical_json(Mapping{{nullptr, 1}}), R"({"None":1})");
  EXPECT_EQ(canonical_json(Mapping{{false, 1}}), R"({"False":1})");
  EXPECT_EQ(canonical_json(Mapping{{"\u00e9", 1}}), R"({"\u00e9":1})");
}

// canonical_json sorts keys, so a mapping whose keys cannot be compared throws TypeError instead
// of choosing an order. This covers text beside numbers or bools, and null beside anything, even
// when the mapping sits deep inside lists and other mappings.
TEST(CanonicalJson, KeysThatCannotBeOrderedAreATypeError) {
  Value cases[] = {
      Mapping{{"a", 1}, {1, 2}},
      Mapping{{"a", 1}, {true, 2}},
      Mapping{{nullptr, 1}, {"a", 2}},
      Mapping{{nullptr, 1}, {0, 2}},
      List{1, Mapping{{"x", Mapping{{"a", 1}, {2, 2}}}}},  // at any depth
  };
  for (const Value& v : cases) EXPECT_THROW(canonical_json(v), TypeError);
}

TEST(CanonicalJson, TextEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"/", R"("/")"},
      {"\b\f\r\x1f", R"("\b\f\r\u001f")"},
      {"\u00e9\u20ac", R"("\u00e9\u20ac")"},
      {"\U0010FFFF", R"("\udbff\udfff")"},
      // Bytes that are not UTF-8 each stand as a lone surrogate, so distinct bytes stay distinct.
      {"a\xff", R"("a\udcff")"},
      {"\xe2\x82", R"("\udce2\udc82")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},      // overlong "/"
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(c.input), c.expected) << c.expected;
}

// A timestamp is written as its quoted display text, both as a value and as a key. The date and
// time are joined by a space, and fields are zero-padded (2024-5-1 gives 2024-05-01). Fractions
// are padded or cut to six digits (.5 gives .500000, .1234567 gives .123456), and an all-zero
// fraction is dropped. Z and -00:00 both give +00:00, and "-5" gives -05:00.
TEST(CanonicalJson, TimestampsAsTheirDisplayText) {
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"2024-05-01", "2024-05-01"},
      {"2024-5-1 10:00:00", "2024-05-01 10:00:00"},
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00+00:00"},
      {"2024-05-01t10:00:00.5+00:00", "2024-05-01 10:00:00.500000+00:00"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.100000-05:00"},
      {"2001-12-14 1:59:43.1234567-00:00", "2001-12-14 01:59:43.123456+00:00"},
      {"2001-12-14T21:59:43.000+05:30", "2001-12-14 21:59:43+05:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_json(Value::timestamp(c.source)), pyjson::quote(c.expected)) << c.source;
    // The same display text must appear when the timestamp is a mapping key.
    EXPECT_EQ(canonical_json(Mapping{{Value::timestamp(c.source), 1}}),
              std::string("{").append(pyjson::quote(c.expected)).append(":1}"));
  }
}

// The list here is nested 2001 deep (the start list plus 2000 wraps). canonical_json throws
// ValueError at this depth instead of recursing without bound.
TEST(CanonicalJson, RefusesNestingBeyondItsLimit) {
  Value deep = List{};
  // Each pass moves the chain built so far into a new one-element list, so the chain is never
  // copied.
  for (int i = 0; i < 2000; ++i) deep = List{std::move(deep)};
  EXPECT_THROW(canonical_json(deep), ValueError);
}

}  // namespace
}  // namespace velmor::provenance

namespace velmor::provenance {
namespace {

namespace fs = std::filesystem;

TEST(RunFingerprint, GoldenPayloadAndHash) {
  FingerprintInputs in{.image_digest = "repo@sha256:ab",
                       .solver_version = "1.2",
                       .solver_cert = "verified",
                       .case_yaml = "x: 30\n",
                       .parameters = Mapping{{"p", Mapping{{"value", 30.0}}}},
                       .geometry_hash = "ff",
                       .mesh_cache = "m1"};
  // Fingerprints are compared across machines and releases: these digits must never change.
  const char* payload =
      R"({"case":{"x":30},"geometry":"ff","image":"repo@sha256:ab","mesh_cache":"m1",)"
      R"("parameters":{"p":{"value":30}},"solver_cert":"verified","solver_version":"1.2"})";
  EXPECT_EQ(compute_run_fingerprint(in), crypto::sha256_hex(payload));
  EXPECT_EQ(compute_run_fingerprint(in),
            "263afc9beeab36fc49a8e57ee1f30dceb7b7b148a0f70e252a24b7ca86df15bf");
  EXPECT_EQ(compute_run_fingerprint({}),
            "25b1d160da5a8e2732ad0440ee5d6df959e6ce3f1330446cfe50167df05b6202");
  // Passing an empty mesh_cache hashes the same as leaving the field at its default.
  EXPECT_EQ(compute_run_fingerprint({.mesh_cache = ""}), compute_run_fingerprint({}));
}

// case_mapping rules: empty text gives an empty mapping. YAML that parses to nothing (blank or
// comment-only) gives case: null. A list or a scalar goes under "case". A mapping document is
// returned as the mapping itself. Text that does not parse is kept whole under raw_case_yaml.
TEST(RunFingerprint, CaseTextBecomesTheCaseMapping) {
  struct Case {
    std::string text;
    Value expected;
  } cases[] = {
      {"", Mapping{}},
      {"  \n\n", Mapping{{"case", nullptr}}},
      {"# nothing but a comment\n", Mapping{{"case", nullptr}}},
      {"- a\n- 2\n", Mapping{{"case", List{"a", 2}}}},
      {"42\n", Mapping{{"case", 42}}},
      {"b: 2\na: {c: 1.5}\n", Mapping{{"b", 2}, {"a", Mapping{{"c", 1.5}}}}},
      {"a: [1, 2\n", Mapping{{"raw_case_yaml", "a: [1, 2\n"}}},
  };
  // Both sides go through canonical_json, so the comparison ignores key order and the int/float
  // kind.
  for (const Case& c : cases)
    EXPECT_EQ(canonical_json(case_mapping(c.text)), canonical_json(c.expected))
        << c.text;
}

// Only content counts in the fingerprint. Key order, blank lines, YAML comments and 30 against
// 30.0 change nothing. A changed value or a different solver_cert changes the hash.
TEST(RunFingerprint, SameConfigurationSameFingerprint) {
  auto fp = [](std::string case_yaml, Mapping params) {
    return compute_run_fingerprint({.case_yaml = std::move(case_yaml), .parameters = std::move(params)});
  };
  EXPECT_EQ(fp("", Mapping{{"v", 30}}), fp("", Mapping{{"v", 30.0}}));
  EXPECT_EQ(fp("a: 1\nb: 2\n", {}), fp("\nb: 2\n\n# c\na: 1\n", {}));
  EXPECT_EQ(fp("v: 30\n", {}), fp("v: 30.0\n", {}));
  EXPECT_NE(fp("v: 30\n", {}), fp("v: 31\n", {}));
  EXPECT_NE(compute_run_fingerprint({.solver_cert = "verified"}),
            compute_run_fingerprint({.solver_cert = "unverified"}));
}

// YAML keys of one kind still sort by value. An integer one past the int64 maximum and a .nan key
// both survive. Date-times sort by instant, not by text: 21:59:43-05:00 on the 14th is 02:59:43
// UTC on the 15th, so it comes after 02:00:00Z on the 15th.
TEST(RunFingerprint, CaseKeysOfEveryYamlKindKeepTheirOwnOrder) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"9223372036854775808: a\n.nan: b\n", R"({"9223372036854775808":"a","nan":"b"})"},
      {"2024-10-1 09:00:00: b\n2024-5-1 10:00:00: a\n",
       R"({"2024-05-01 10:00:00":"a","2024-10-01 09:00:00":"b"})"},
      {"2001-12-15T02:00:00Z: b\n2001-12-14t21:59:43-05:00: a\n",
       R"({"2001-12-15 02:00:00+00:00":"b","2001-12-14 21:59:43-05:00":"a"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json(case_mapping(c.text)), c.expected) << c.text;
  // A date beside a date-time, or date-times with and without an offset, have no order.
  for (const char* text :
       {"2024-05-01: a\n2024-05-01 10:00:00: b\n", "2024-05-01 10:00:00Z: a\n2024-05-02 10:00:00: b\n"})
    EXPECT_THROW(compute_run_fingerprint({.case_yaml = text}), TypeError) << text;
}

// Unorderable keys, whether in the case YAML or nested in parameters, throw TypeError, and no
// fingerprint is returned.
TEST(RunFingerprint, UnorderableKeysAreATypeError) {
  EXPECT_THROW(compute_run_fingerprint({.case_yaml = "a: 1\n1: 2\n"}), TypeError);
  EXPECT_THROW(compute_run_fingerprint({.parameters = Mapping{{"a", Mapping{{"x", 1}, {2, 2}}}}}),
               TypeError);
}

class Geometry : public ::testing::Test {
 protected:
  // Creates the parent directories, then writes data atomically below the temporary home and
  // returns the path.
  fs::path file(const std::string& name, const std::string& data) {
    fs::path p = home_.root() / name;
    fs::create_directories(p.parent_path());
    files::replace_atomically(p, data);
    return p;
  }
  testkit::TempHome home_;
};

// geometry_hash sorts the given paths by their components. It skips paths that are missing or are
// directories, and hashes the concatenated hex digests of the files that remain. The result is
// nullopt when no file remains.
TEST_F(Geometry, HashesTheDigestsOfReadableFilesInPathOrder) {
  using crypto::sha256_hex;
  // Component order puts a/b before a-b/f, though "-" sorts before "/" in the plain text.
  fs::path ab = file("g/a/b", "first");
  fs::path abf = file("g/a-b/f", "second");
  fs::path missing = home_.root() / "g/none.stl";
  fs::path folder = home_.root() / "g";
  // Worked value: the two files' sha256 hex strings, joined as text in path order, then hashed
  // again.
  std::string both = sha256_hex(sha256_hex("first") + sha256_hex("second"));
  EXPECT_EQ(geometry_hash({ab, abf}), both);
  // The input order makes no difference, and the missing path and the directory drop out.
  EXPECT_EQ(geometry_hash({abf, missing, ab, folder}), both);
  EXPECT_EQ(geometry_hash({missing, abf}), sha256_hex(sha256_hex("second")));
  // Duplicates are not removed: a file listed twice contributes its digest twice.
  EXPECT_EQ(geometry_hash({ab, ab}), sha256_hex(sha256_hex("first") + sha256_hex("first")));
  EXPECT_EQ(geometry_hash({}), std::nullopt);
  EXPECT_EQ(geometry_hash({missing, folder}), std::nullopt);
}

// The exact arguments of the first docker query, which asks for the image's first repo digest.
const std::vector<std::string> kRepoDigestQuery = {"image", "inspect", "velmor/cfd:1.2", "--format",
                                                   "{{index .RepoDigests 0}}"};
// The fallback query, which asks for the image Id.
const std::vector<std::string> kIdQuery = {"image", "inspect", "velmor/cfd:1.2", "--format",
                                           "{{.Id}}"};

// get_image_digest tries the repo digest first and trims the whitespace around the answer. If that
// query fails, it falls back to the image Id. If both fail, or no docker program is found, it
// returns nullopt.
TEST(ImageDigest, RepoDigestThenImageIdThenNone) {
  testkit::TempHome home;
  {
    testkit::FakePrograms docker;
    docker.add({.args = kRepoDigestQuery, .out = "  velmor/cfd@sha256:abc \n"});
    EXPECT_EQ(get_image_digest("velmor/cfd:1.2"), "velmor/cfd@sha256:abc");
    ASSERT_EQ(docker.calls().size(), 1u);
    EXPECT_EQ(docker.calls()[0].args, kRepoDigestQuery);
  }
  // A nonzero exit and an empty answer with exit 0 both count as no repo digest, and both lead to
  // the Id query.
  for (int repo_exit : {1, 0}) {  // a failing template, or an empty answer
    testkit::FakePrograms docker;
    docker.add({.args = kRepoDigestQuery, .exit = repo_exit, .err = "template: no entry\n"});
    docker.add({.args = kIdQuery, .out = "sha256:def\n"});
    EXPECT_EQ(get_image_digest("velmor/cfd:1.2"), "sha256:def");
    EXPECT_EQ(docker.calls().size(), 2u);
  }
  {
    testkit::FakePrograms docker;
    // Both queries are made, giving two calls, and neither yields a digest.
    docker.add({.args = {"image", "inspect"}, .exit = 1, .err = "No such image\n"});
    EXPECT_EQ(get_image_digest("velmor/cfd:1.2"), std::nullopt);
    EXPECT_EQ(docker.calls().size(), 2u);
  }
  {
    // With only fakes on PATH and none given, no docker program can be found.
    testkit::FakePrograms none({}, testkit::FakePrograms::Path::only_fakes);
    EXPECT_EQ(get_image_digest("velmor/cfd:1.2"), std::nullopt);
  }
  {  // Outside input never reaches docker's command line as an option or a blank.
    testkit::FakePrograms docker;
    docker.add({.args = {"image", "inspect"}, .out = "sha256:def\n"});
    // An empty image name, one starting with "-", or one holding whitespace or a newline is
    // refused before any docker call, which is why no call is recorded.
    for (const char* image : {"", "--help", "-q", "img\nname", "a b"})
      EXPECT_EQ(get_image_digest(image), std::nullopt) << image;
    EXPECT_TRUE(docker.calls().empty());
  }
}

class Record : public ::testing::Test {
 protected:
  // docker_knows makes inspect of velmor/cfd:1.2 with --format answer `digest`, and makes any
  // other image inspect fail with No such image.
  void docker_knows(const std::string& digest) {
    docker_.add({.args = {"image", "inspect", "velmor/cfd:1.2", "--format"}, .out = digest + "\n"});
    docker_.add({.args = {"image", "inspect"}, .exit = 1, .err = "No such image\n"});
  }
  // Keys come back in the record's stored order, so tests can check that order.
  static std::vector<std::string> keys(const Mapping& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k.as_string());
    return out;
  }
  // The fingerprint recomputed from what the record stores.
  static std::string recomputed(const ProvenanceRecord& r) {
    // A key missing from the record becomes empty text, the same as an input left at its default.
    auto text = [&](const char* key) {
      const Value* v = r.find(key);
      return v ? v->as_string() : std::string();
    };
    std::string image = text("solver_image");
    std::string geometry = text("geometry");
    // This reverses what the record stores. "unknown" in solver_image becomes an empty digest, and
    // substr(7) strips the "sha256:" prefix from geometry. Parameters are parsed back from their
    // stored JSON text.
    return compute_run_fingerprint({
        .image_digest = image == "unknown" ? "" : image,
        .solver_version = text("solver_version"),
        .solver_cert = text("solver_cert"),
        .case_yaml = text("case_yaml"),
        .parameters = r.contains("parameters") ? Value::parse_json(text("parameters")).as_mapping()
                                               : Mapping{},
        .geometry_hash = geometry.empty() ? "" : geometry.substr(7),
        .mesh_cache = text("mesh_cache"),
    });
  }

  testkit::TempHome home_;  // TZ is UTC
  testkit::FakePrograms docker_;
};

// A full record keeps a fixed key order, with attribution keys last. The fingerprint equals both a
// direct computation and recomputed(). Parameters are stored as canonical JSON text, so keys are
// sorted and 30.0 becomes 30. Attribution values are trimmed, so " ana " becomes "ana".
TEST_F(Record, CarriesEveryInputOfItsFingerprint) {
  docker_knows("velmor/cfd@sha256:abc");
  fs::path stl = home_.root() / "body.stl";
  files::replace_atomically(stl, "solid body");
  Mapping params{{"speed", Mapping{{"value", 30.0}, {"default", 25}, {"path", "a.b"},
                                    {"override", true}}}};
  ProvenanceRecord r = build_provenance_record(
      "velmor/cfd:1.2", "speed: 30\n", {stl},
      {.parameters = params, .solver_version = "1.2", .solver_cert = "verified",
       .mesh_cache = "mesh-7", .attribution = Mapping{{"submitter", " ana "}, {"job", "\tj-1\n"}}});
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "fingerprint", "solver_image", "case_yaml", "mesh_cache", "timestamp",
                         "timestamp_local", "timestamp_zone", "solver_cert", "solver_version",
                         "geometry", "parameters", "attribution_submitter", "attribution_job"}));
  std::string geometry = *geometry_hash({stl});
  EXPECT_EQ(r.find("fingerprint")->as_string(),
            "sha256:" + compute_run_fingerprint({.image_digest = "velmor/cfd@sha256:abc",
                                                 .solver_version = "1.2",
                                                 .solver_cert = "verified",
                                                 .case_yaml = "speed: 30\n",
                                                 .parameters = params,
                                                 .geometry_hash = geometry,
                                                 .mesh_cache = "mesh-7"}));
  EXPECT_EQ(r.find("fingerprint")->as_string(), "sha256:" + recomputed(r));
  EXPECT_EQ(r.find("solver_image")->as_string(), "velmor/cfd@sha256:abc");
  EXPECT_EQ(r.find("case_yaml")->as_string(), "speed: 30\n");
  EXPECT_EQ(r.find("geometry")->as_string(), "sha256:" + geometry);
  EXPECT_EQ(r.find("parameters")->as_string(),
            R"({"speed":{"default":25,"override":true,"path":"a.b","value":30}})");
  EXPECT_EQ(r.find("attribution_submitter")->as_string(), "ana");
  EXPECT_EQ(r.find("attribution_job")->as_string(), "j-1");
  EXPECT_EQ(r.find("timestamp_zone")->as_string(), "UTC");
  const std::string& ts = r.find("timestamp")->as_string();
  // The timestamp uses a "T" and a +00:00 offset, and its fraction of six digits may be absent, so
  // either shape passes.
  EXPECT_TRUE(testkit::has_shape(ts, "####-##-##T##:##:##.######+00:00") ||
              testkit::has_shape(ts, "####-##-##T##:##:##+00:00"))
      << ts;
  EXPECT_EQ(r.find("timestamp_local")->as_string(), ts);  // one instant, and TZ is UTC
}

// With no docker answers, a missing geometry file and no parameters, the record holds "unknown",
// "none" and "missing" placeholders. The geometry and parameters keys are left out entirely. The
// fingerprint matches one built with solver_cert "missing" alone.
TEST_F(Record, LeavesOutWhatIsNotKnown) {
  ProvenanceRecord r = build_provenance_record("velmor/cfd:1.2", "", {home_.root() / "none.stl"},
                                               {.mesh_cache = ""});
  EXPECT_EQ(keys(r), (std::vector<std::string>{"fingerprint", "solver_image", "case_yaml",
                                               "mesh_cache", "timestamp", "timestamp_local",
                                               "timestamp_zone", "solver_cert"}));
  EXPECT_EQ(r.find("solver_image")->as_string(), "unknown");
  EXPECT_EQ(r.find("mesh_cache")->as_string(), "none");
  EXPECT_EQ(r.find("solver_cert")->as_string(), "missing");
  EXPECT_EQ(r.find("fingerprint")->as_string(),
            "sha256:" + compute_run_fingerprint({.solver_cert = "missing"}));
}

TEST_F(Record, SameInputsLaterSameFingerprintNewTimestamp) {
  docker_knows("sha256:1d");
  ProvenanceRecord a = build_provenance_record("velmor/cfd:1.2", "x: 1\n");
  // The sleep lets the clock advance, so the two timestamps differ while every fingerprint input
  // stays the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ProvenanceRecord b = build_provenance_record("velmor/cfd:1.2", "x: 1\n");
  EXPECT_EQ(a.find("fingerprint")->as_string(), b.find("fingerprint")->as_string());
  EXPECT_NE(a.find("timestamp")->as_string(), b.find("timestamp")->as_string());
}

TEST_F(Record, CaseWithUnorderableKeysMakesNoRecord) {
  // The TypeError from the case keys propagates, so no partial record is returned.
  EXPECT_THROW(build_provenance_record("velmor/cfd:1.2", "a: 1\n2: b\n"), TypeError);
}

// Attribution rules from the cases: values are trimmed. A submitter that is missing, blank or null
// adds no key at all, not even the job. An empty job is left out. Numbers become their text (42,
// 7.5). Other keys are ignored. The fingerprint never changes.
TEST_F(Record, AttributionRule) {
  struct Case {
    Mapping attribution;
    std::optional<std::string> submitter, job;
  } cases[] = {
      {Mapping{{"submitter", "  ana  "}, {"job", " nightly "}}, "ana", "nightly"},
      {Mapping{{"submitter", "ana"}}, "ana", std::nullopt},
      {Mapping{{"job", "nightly"}}, std::nullopt, std::nullopt},
      {Mapping{{"submitter", " \t"}, {"job", "nightly"}}, std::nullopt, std::nullopt},
      {Mapping{{"submitter", nullptr}, {"job", "nightly"}}, std::nullopt, std::nullopt},
      {Mapping{{"submitter", 42}, {"job", 7.5}}, "42", "7.5"},
      {Mapping{{"submitter", "ana"}, {"job", ""}, {"other", "x"}}, "ana", std::nullopt},
  };
  // Built once with no docker answers; each case works on its own result from with_attribution,
  // and base is reused as given.
  ProvenanceRecord base = build_provenance_record("velmor/cfd:1.2", "x: 1\n");
  for (const Case& c : cases) {
    ProvenanceRecord r = with_attribution(base, c.attribution);
    auto get = [&](const char* key) -> std::optional<std::string> {
      const Value* v = r.find(key);
      return v ? std::optional(v->as_string()) : std::nullopt;
    };
    EXPECT_EQ(get("attribution_submitter"), c.submitter);
    EXPECT_EQ(get("attribution_job"), c.job);
    EXPECT_EQ(r.find("fingerprint")->as_string(), base.find("fingerprint")->as_string());
  }
}

TEST_F(Record, WithAttributionKeepsOrBuildsTheRecord) {
  docker_knows("velmor/cfd@sha256:abc");
  ProvenanceRecord given = build_provenance_record("velmor/cfd:1.2", "x: 1\n");
  EXPECT_EQ(with_attribution(given, Mapping{}), given);
  // With no image or case text given, an empty record stays empty.
  EXPECT_TRUE(with_attribution(Mapping{}, Mapping{}).empty());
  // An existing key is overwritten; the others stay.
  ProvenanceRecord tagged = given;
  tagged.set("attribution_submitter", "old");
  ProvenanceRecord r = with_attribution(tagged, Mapping{{"submitter", "new"}});
  EXPECT_EQ(r.find("attribution_submitter")->as_string(), "new");
  // Overwriting attribution_submitter adds no key, so the size is unchanged.
  EXPECT_EQ(r.size(), tagged.size());

  // A run without a record gets a full one for the image and case text it names.
  ProvenanceRecord built =
      with_attribution(Mapping{}, Mapping{{"submitter", "ana"}}, "velmor/cfd:1.2", "y: 2\n");
  // No certificate was passed, so the built record carries "missing", which also enters its
  // fingerprint.
  EXPECT_EQ(built.find("solver_cert")->as_string(), "missing");
  EXPECT_EQ(built.find("case_yaml")->as_string(), "y: 2\n");
  EXPECT_EQ(built.find("attribution_submitter")->as_string(), "ana");
  EXPECT_EQ(built.find("fingerprint")->as_string(),
            "sha256:" + compute_run_fingerprint({.image_digest = "velmor/cfd@sha256:abc",
                                                 .solver_cert = "missing",
                                                 .case_yaml = "y: 2\n"}));
}

}  // namespace
}  // namespace velmor::provenance
