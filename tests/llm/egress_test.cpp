#include "velmor/llm/egress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/std_streams.hpp"
#include "support/temp_home.hpp"
#include "velmor/support/errors.hpp"

using namespace velmor;
using egress::confirm_egress;
using egress::EgressDecision;

namespace {

constexpr const char* kRemoteRefusal =
    "This sends the regulation document and the release's facts to example.com (a remote LLM endpoint).\n"
    "  To allow it: set VELMOR_LLM_EGRESS=allow, or run interactively and confirm.";

class EgressTest : public ::testing::Test {
 protected:
  void set_consent(const std::optional<std::string>& value) {
    if (value)
      env_.set("VELMOR_LLM_EGRESS", *value);
    else
      env_.unset("VELMOR_LLM_EGRESS");
  }
  testkit::EnvGuard env_;
};

TEST(EgressHost, HostOfReadsTheAuthorityWithoutResolvingAnything) {
  struct Case {
    std::string url;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost:11434", "localhost"},
           {"LocalHost:8000/api", "localhost"},
           {"[::1]:8000", "::1"},
           {"::1", ""},
           {"", ""},
           {"  \n", ""},
           {"  http://Example.COM:11434/v1  ", "example.com"},
           {"https://gpu.localhost", "gpu.localhost"},
           {"http://localhost@evil.com", "evil.com"},
           {"http://user:pw@[::1]:80/x", "::1"},
           {"http://evil.com#@localhost", "evil.com"},
           {"http://evil.com?x=@localhost", "evil.com"},
           {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
           {"[::1%lo]", "::1%lo"},
           {"[fe80::1%ETH0]", "fe80::1%ETH0"},
           {"1http://localhost", ""},
           {"a b://localhost", ""},
           {"localhost:8000/redirect?to=http://x", ""},
           {"http:/localhost", "http"},
       }) {
    EXPECT_EQ(egress::host_of(c.url), c.host) << c.url;
  }
}

TEST(EgressHost, WronglyUsedBracketsAreAValueError) {
  for (const std::string url : {"[127.0.0.1]", "[::1", "::1]:80", "http://a[::1]:80", "http://[::1]x", "http://[v1.x]",
                                "http://[::1%]", "http://[x@localhost"}) {
    EXPECT_THROW(egress::host_of(url), ValueError) << url;
    EXPECT_THROW(egress::is_local_endpoint(url), ValueError) << url;
    EXPECT_THROW(confirm_egress(url, "ask", false), ValueError) << url;
  }
}

TEST(EgressHost, OnlyLoopbackNamesAndLiteralsAreLocal) {
  struct Case {
    std::string host;
    bool local;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", true},
           {"LOCALHOST.", true},
           {"gpu.localhost", true},
           {"127.0.0.1", true},
           {"127.255.0.2", true},
           {"::1", true},
           {"0:0:0:0:0:0:0:1", true},
           {"::ffff:127.0.0.1", true},
           {"::1%lo", true},
           {"", false},
           {" localhost", false},
           {"localhost.com", false},
           {"mylocalhost", false},
           {"gpu.localhost.", false},
           {"\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54", false},  // fullwidth letters
           {"127.1", false},
           {"127.0.0.01", false},
           {"127.0.0.256", false},
           {"127.0.0.1.", false},
           {"0.0.0.0", false},
           {"::", false},
           {"::ffff:10.0.0.1", false},
           {"::127.0.0.1", false},
           {"fe80::1%ETH0", false},
           {"::1%", false},
           {"[::1]", false},
           {"10.0.0.5", false},
       }) {
    EXPECT_EQ(egress::is_local_host(c.host), c.local) << c.host;
  }
  EXPECT_TRUE(egress::is_local_endpoint("127.0.0.2:8080"));
  EXPECT_FALSE(egress::is_local_endpoint("0.0.0.0:11434"));
}

TEST_F(EgressTest, LocalEndpointsPassWhateverTheVariableSays) {
  set_consent("deny");
  testkit::StdStreams streams("");
  for (const std::string url : {"localhost:11434", "LOCALHOST./api", "gpu.localhost:8000", "127.0.0.2:8080", "[::1]:8000"}) {
    EgressDecision d = confirm_egress(url, "ask");
    EXPECT_TRUE(d.ok) << url;
    EXPECT_EQ(d.message, "") << url;
  }
  EXPECT_EQ(streams.output(), "");
}

TEST_F(EgressTest, TheVariableAllowsOrRefusesWithoutAsking) {
  struct Case {
    std::string value;
    bool ok;
    std::string message;
  };
  const std::string refused = "LLM egress is set to VELMOR_LLM_EGRESS=";
  for (const Case& c : std::vector<Case>{
           {"ALLOW", true, ""},
           {"  yes \t", true, ""},
           {"1", true, ""},
           {"TRUE", true, ""},
           {"y", false, refused + "'y'; refusing to send to example.com."},
           {" No ", false, refused + "'no'; refusing to send to example.com."},
           {"0", false, refused + "'0'; refusing to send to example.com."},
           {"it's", false, refused + "\"it's\"; refusing to send to example.com."},
           {"o\tn", false, refused + "'o\\tn'; refusing to send to example.com."},
       }) {
    set_consent(c.value);
    testkit::StdStreams streams("yes\n");
    EgressDecision d = confirm_egress("https://me:secret@example.com:443/v1", "assess", true);
    const std::string output = streams.output();
    EXPECT_EQ(d.ok, c.ok) << c.value;
    EXPECT_EQ(d.message, c.message) << c.value;
    EXPECT_EQ(output, "") << c.value;
  }
}

TEST_F(EgressTest, WithoutAPersonToAskARemoteCallIsRefused) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    set_consent(value);
    for (std::optional<bool> interactive : {std::optional<bool>(false), std::optional<bool>()}) {
      testkit::StdStreams streams("yes\n");  // a file: not a terminal
      EgressDecision d = confirm_egress("example.com:11434", "assess", interactive);
      const std::string output = streams.output();
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.message, kRemoteRefusal);
      EXPECT_EQ(output, "");
    }
  }
}

TEST_F(EgressTest, TheQuestionAgreesOnlyToYOrYes) {
  set_consent(std::nullopt);
  const std::string asked =
      "\n\u26a0 assess would send the regulation document and the release's facts to example.com (a remote LLM "
      "endpoint).\nSend it to example.com? [y/N] ";
  struct Case {
    std::string input;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"Y\n", true},
           {"  yes \n", true},
           {"YES\n", true},
           {"yes", true},
           {"ye\n", false},
           {"sure\n", false},
           {"\n", false},
           {"", false},
           {"no\nyes\n", false},
       }) {
    testkit::StdStreams streams(c.input);
    EgressDecision d = confirm_egress("http://me:secret@example.com", "assess", true);
    const std::string output = streams.output();
    EXPECT_EQ(d.ok, c.ok) << c.input;
    EXPECT_EQ(d.message, c.ok ? "" : "not sent (you did not confirm)") << c.input;
    EXPECT_EQ(output, asked) << c.input;
  }
}

TEST_F(EgressTest, FeaturesNameWhatIsSentAndOddEndpointsAreNamedAsGiven) {
  set_consent(std::nullopt);
  struct Case {
    std::string url, feature, named, words;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com", "ask", "example.com", "your product's design data and run history"},
           {"example.com", "brief", "example.com", "your product's design data and run history"},
           {"example.com", "Assess", "example.com", "your data"},
           {"", "summarise", "", "your data"},
           {"::1", "ask", "::1", "your product's design data and run history"},
           {"ftp+x://me:secret@", "ask", "ftp+x://", "your product's design data and run history"},
       }) {
    testkit::StdStreams streams("");
    EgressDecision d = confirm_egress(c.url, c.feature, true);
    const std::string output = streams.output();
    EXPECT_EQ(output, "\n\u26a0 " + c.feature + " would send " + c.words + " to " + c.named +
                          " (a remote LLM endpoint).\nSend it to " + c.named + "? [y/N] ")
        << c.url;
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(egress::_what_is_sent(c.feature), c.words);
  }
}

}  // namespace
