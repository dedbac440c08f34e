#include "velmor/support/crypto.hpp"

#include <gtest/gtest.h>

using namespace velmor;

namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::string bytes_1_to_25() {
  std::string s;
  for (int i = 1; i <= 25; ++i) s += static_cast<char>(i);
  return s;
}

TEST(Crypto, Sha256KnownVectors) {
  struct Case {
    std::string data, hex;
  };
  for (const Case& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    SCOPED_TRACE(c.data.substr(0, 20));
    EXPECT_EQ(crypto::sha256_hex(c.data), c.hex);
  }
}

TEST(Crypto, HmacSha256Rfc4231Vectors) {
  struct Case {
    std::string name, key, data, hex;
  };
  const std::string big_key = repeat('\xaa', 131);
  for (const Case& c : std::vector<Case>{
           {"1", repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           {"2", "Jefe", "what do ya want for nothing?",
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           {"3", repeat('\xaa', 20), repeat('\xdd', 50),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
           {"4", bytes_1_to_25(), repeat('\xcd', 50),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
           {"6", big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           {"7", big_key,
            "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
            "to be hashed before being used by the HMAC algorithm.",
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
           {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
       }) {
    SCOPED_TRACE("test case " + c.name);
    EXPECT_EQ(crypto::hmac_sha256_hex(c.key, c.data), c.hex);
  }
}

TEST(Crypto, Base64Rfc4648VectorsAndStrictDecoding) {
  for (auto [plain, encoded] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
           {"\xfb\xff\xbf", "+/+/"}}) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(crypto::base64_encode(plain), encoded);
    EXPECT_EQ(crypto::base64_decode(encoded), plain);
  }
  std::string all_bytes;
  for (int i = 0; i < 256 * 4; ++i) all_bytes += static_cast<char>(i);
  std::string encoded = crypto::base64_encode(all_bytes);
  EXPECT_EQ(encoded.find('\n'), std::string::npos) << "one line, however long";
  EXPECT_EQ(crypto::base64_decode(encoded), all_bytes);

  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", "Zm 9", "Zm9-", "Zm9_", "Zg==Zg==",
                          "=Zg=", "Zm=v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(crypto::base64_decode(bad).has_value());
  }
}

TEST(Crypto, ConstantTimeEqualityAndRandomBytes) {
  EXPECT_TRUE(crypto::constant_time_equal("", ""));
  EXPECT_TRUE(crypto::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(crypto::constant_time_equal("", "a"));
  EXPECT_TRUE(crypto::constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(crypto::constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));

  std::string a = crypto::random_bytes(32), b = crypto::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::random_bytes(0), "");
}

}  // namespace
