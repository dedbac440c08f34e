/*
 * Tests how solver registration certificates are signed and checked. sign_solver_cert builds a
 * sorted, compact ASCII JSON payload and an HMAC-SHA256 hex signature keyed by the secret file
 * under the test home. verify_solver_cert sorts a registry record into one of four verdicts:
 * verified, unverified, builtin or missing. Each test works in the fixture's own TempHome, and
 * key_path and key_mode read the secret file inside it. The tests also pin down the key's
 * lifecycle: it is made on the first call that reaches a signature check, with mode 0600, it is
 * never rewritten once present, and threads racing to make it all end up with the same one.
 */
#include "velmor/core/solver_certs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/temp_home.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"

namespace velmor::solver_certs {
namespace {

namespace fs = std::filesystem;

const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SolverCerts : public ::testing::Test {
 protected:
  // Tests read the signing secret here to recompute signatures and to check its permissions.
  fs::path key_path() const { return home_.velmor_home() / ".signing-secret"; }
  // Masks with 0777 so the file-type bits drop out and the result compares directly with 0600. A
  // failed stat is reported through EXPECT_EQ and, because st is zeroed, gives 0.
  unsigned key_mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(key_path().c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // A registry record of `alias` with the certificate `cert`.
  static Value record(const std::string& alias, Value cert,
                      const std::string& image = "velmor/cfd:1.2") {
    // The alias and image sit beside the certificate rather than inside it. The "other alias" and
    // "record's image edited" cases change only these, so verification must check the record's own
    // alias and image against what was signed.
    return Mapping{{"alias", alias}, {"image", image}, {"tier", "community"}, {"cert", cert}};
  }

  // Per-test home directory; key_path is derived from it.
  testkit::TempHome home_;
};

TEST_F(SolverCerts, SignedRecordReadsVerifiedAndEveryTamperingDoesNot) {
  // Signed once. Every unverified case below is this certificate with exactly one thing changed.
  SolverCert cert = sign_solver_cert("cfd", "velmor/cfd:1.2", kDigest);
  Value good = cert.to_value();
  // Copies the good certificate and replaces one member, leaving the rest as signed.
  auto with = [&](const char* member, Value v) {
    Value c = good;
    c.as_mapping().set(member, std::move(v));
    return c;
  };
  // The payload's keys are sorted, so the first "cfd" is the alias value. Turning it into "Cfd"
  // keeps the JSON valid, so only the signature comparison can reject it.
  std::string tampered = cert.payload;
  tampered[tampered.find("cfd")] = 'C';
  // The same hex digits in upper case. Its expected verdict is unverified, so the signature
  // comparison must be case-sensitive.
  std::string upper = cert.signature;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // what labels a failing case, record is the registry record under test, and word is the verdict
  // it must get.
  struct Case {
    const char* what;
    Value record;
    const char* word;
  } cases[] = {
      {"as signed", record("cfd", good), "verified"},
      {"tampered payload", record("cfd", with("payload", tampered)), "unverified"},
      {"other alias", record("cfd2", good), "unverified"},
      {"record's image edited", record("cfd", good, "evil/cfd:1.2"), "unverified"},
      {"upper-case signature", record("cfd", with("signature", upper)), "unverified"},
      {"numeric signature", record("cfd", with("signature", 12345)), "unverified"},
      {"other scheme", record("cfd", with("scheme", "hmac-sha1")), "unverified"},
      {"empty payload", record("cfd", with("payload", "")), "unverified"},
      {"empty signature", record("cfd", with("signature", "")), "unverified"},
      {"non-text payload", record("cfd", with("payload", 7)), "unverified"},
      {"forged builtin", Mapping{{"tier", "builtin"}, {"cert", with("signature", "x")}}, "builtin"},
      {"builtin without cert", Mapping{{"tier", "builtin"}}, "builtin"},
      {"no cert", Mapping{{"alias", "cfd"}}, "missing"},
      {"null cert", record("cfd", nullptr), "missing"},
      {"empty cert", record("cfd", Mapping{}), "missing"},
      {"list cert", record("cfd", List{good}), "missing"},
      {"text cert", record("cfd", cert.payload), "missing"},
      {"empty record", Mapping{}, "missing"},
  };
  // Streaming the label makes a failing case name itself. The table shows a builtin tier wins even
  // over a broken certificate, and a cert that is absent, null, empty, a list or text reads
  // missing rather than unverified.
  for (const Case& c : cases) EXPECT_EQ(verify_solver_cert(c.record), c.word) << c.what;
}

TEST_F(SolverCerts, PayloadIsSortedCompactAsciiJson) {
  // Whole epoch seconds taken before signing; registered_at may not be earlier than this.
  auto t0 = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Unsorted keys, a non-ASCII string, a small float and a null, so the test fixes how each of
  // them is written into the payload.
  Value scope = Mapping{{"z", 1.5e-05}, {"a", List{"\u00e9", true, nullptr}}};
  SolverCert cert = sign_solver_cert("r\u00e9sum\u00e9", "img:1", kDigest, scope);
  Value payload = Value::parse_json(cert.payload);
  int64_t at = payload.get("registered_at").as_int();
  EXPECT_GE(at, t0);
  EXPECT_EQ(cert.payload, std::string(R"({"alias":"r\u00e9sum\u00e9","image":"img:1","image_digest":")") +
                              kDigest + R"(","registered_at":)" + std::to_string(at) +
                              R"(,"scope":{"a":["\u00e9",true,null],"z":1.5e-05}})");
  EXPECT_EQ(cert.scheme, "hmac-sha256");
  // Recomputed from the key file's raw bytes, which ties the signature to exactly what is on disk.
  EXPECT_EQ(cert.signature, crypto::hmac_sha256_hex(files::read(key_path()), cert.payload));
  // to_value holds exactly these three members and nothing else.
  EXPECT_EQ(cert.to_value(),
            Value(Mapping{{"payload", cert.payload}, {"signature", cert.signature},
                          {"scheme", "hmac-sha256"}}));

  // No scope and an empty one both sign an empty object.
  for (const Value& empty : {Value(), Value(Mapping{})}) {
    // An absent scope (a default Value) and an empty mapping must both produce the same "scope":{}
    // text.
    std::string p = sign_solver_cert("a", "i", "d", empty).payload;
    EXPECT_NE(p.find(R"("scope":{})"), std::string::npos) << p;
  }
  // Any scope that is neither absent nor a mapping throws TypeError, even an empty list.
  EXPECT_THROW(sign_solver_cert("a", "i", "d", List{}), TypeError);
  EXPECT_THROW(sign_solver_cert("a", "i", "d", "scope"), TypeError);
}

TEST_F(SolverCerts, RegisteredAtIsTheWholeSecondCutNotRounded) {
  using namespace std::chrono;
  // Sign late in a second, so that rounding would give the next one.
  while (duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000 < 600)
    std::this_thread::sleep_for(milliseconds(20));
  // The wait above ensures signing happens at least 600 ms into a second. For example, at 41.7 s
  // rounding would give 42 while cutting gives 41. The comparison only counts when before and
  // after fall in the same second.
  auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  SolverCert cert = sign_solver_cert("a", "i", "d");
  auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  int64_t at = Value::parse_json(cert.payload).get("registered_at").as_int();
  if (before == after) {  // (the second did not end meanwhile)
    EXPECT_EQ(at, before);
  }
}

TEST_F(SolverCerts, KeyIsMadeOnFirstUseWithMode0600) {
  fs::remove_all(home_.velmor_home());  // the home folder is made too
  // Well formed, so it passes the shape and scheme checks and reaches the signature check, which
  // needs the key. The signature "ab" cannot match, so the verdict is still unverified.
  Value well_formed = Mapping{{"payload", "{}"}, {"signature", "ab"}, {"scheme", "hmac-sha256"}};
  // A certificate that fails before the signature check leaves the key unmade.
  Value bad_scheme = well_formed;
  bad_scheme.as_mapping().set("scheme", "other");
  // Rejected on its scheme alone, before any key is needed.
  EXPECT_EQ(verify_solver_cert(record("a", bad_scheme)), "unverified");
  EXPECT_FALSE(fs::exists(key_path()));

  // Reaching the signature check makes the home folder and the key: kSigningSecretLength bytes
  // with mode 0600.
  EXPECT_EQ(verify_solver_cert(record("a", well_formed)), "unverified");
  ASSERT_TRUE(fs::is_regular_file(key_path()));
  EXPECT_EQ(fs::file_size(key_path()), kSigningSecretLength);
  EXPECT_EQ(key_mode(), 0600u);
  // Only the key is left in the folder: no temporary sibling.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.velmor_home()), fs::directory_iterator()), 1);

  std::string key = files::read(key_path());
  sign_solver_cert("a", "i", "d");
  EXPECT_EQ(files::read(key_path()), key);  // never replaced
}

TEST_F(SolverCerts, AnExistingKeyIsUsedWhateverItsLength) {
  // A five-byte key made with exclusive creation. It must be used as it is, not replaced by one of
  // kSigningSecretLength bytes.
  files::create_exclusive(key_path(), "short", 0600);
  SolverCert cert = sign_solver_cert("cfd", "velmor/cfd:1.2", kDigest);
  EXPECT_EQ(cert.signature, crypto::hmac_sha256_hex("short", cert.payload));
  EXPECT_EQ(verify_solver_cert(record("cfd", cert.to_value())), "verified");
  EXPECT_EQ(files::read(key_path()), "short");

  // A removed key is made anew, and what was signed before no longer verifies.
  fs::remove(key_path());
  EXPECT_EQ(verify_solver_cert(record("cfd", cert.to_value())), "unverified");
}

TEST_F(SolverCerts, AnUnusableKeyFailsSigningAndReadsUnverified) {
  SolverCert cert = sign_solver_cert("cfd", "velmor/cfd:1.2", kDigest);
  fs::remove(key_path());
  // A directory at the key's path can be neither read nor created over. Signing therefore throws
  // Error, while verifying reports unverified instead of throwing.
  fs::create_directory(key_path());
  EXPECT_THROW(sign_solver_cert("a", "i", "d"), Error);
  EXPECT_EQ(verify_solver_cert(record("cfd", cert.to_value())), "unverified");
}

TEST_F(SolverCerts, ProcessesRacingToMakeTheKeyAllSignWithOne) {
  constexpr int kThreads = 8;
  // Each thread calls load_or_create_secret while no key exists. Whichever thread's creation wins,
  // every thread must return the content finally on disk, and that file must have mode 0600.
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&keys, i] { keys[i] = load_or_create_secret(); });
  for (auto& t : threads) t.join();
  for (const std::string& k : keys) EXPECT_EQ(k, files::read(key_path()));
  EXPECT_EQ(key_mode(), 0600u);
}

}  // namespace
}  // namespace velmor::solver_certs
