#include "velmor/core/run_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace velmor::run_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

constexpr const char* kLondon = "GMT0BST,M3.5.0/1,M10.5.0";

TEST(LocalIso, WritesTheLocalWallClockWithTheOffsetInForce) {
  struct Case {
    const char* tz;
    Instant ts;
    const char* expected;
  } cases[] = {
      // POSIX rules, so that the answers do not depend on the host's zone database.
      {kLondon, utc(2026, 8, 3, 10, 29, 59, 123456), "2026-08-03T11:29:59.123456+01:00"},
      {kLondon, utc(2026, 8, 3, 10, 29, 59), "2026-08-03T11:29:59+01:00"},
      {kLondon, utc(2026, 1, 3, 10, 29, 59), "2026-01-03T10:29:59+00:00"},
      {"IST-5:30", utc(2026, 1, 3, 23, 0, 0, 5), "2026-01-04T04:30:00.000005+05:30"},
      {"NST3:30", utc(2026, 1, 3, 2, 0, 0), "2026-01-02T22:30:00-03:30"},
      {"UTC0", utc(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00+00:00"},
      // An offset with seconds keeps them.
      {"XYZ-5:45:15", utc(2026, 1, 3, 0, 0, 0), "2026-01-03T05:45:15+05:45:15"},
  };
  testkit::EnvGuard env;
  for (const Case& c : cases) {
    env.set("TZ", c.tz);
    EXPECT_EQ(local_iso(c.ts), c.expected) << c.tz;
  }
}

TEST(ZoneOffsetLabel, DropsSecondsAndSignsZero) {
  struct Case {
    seconds offset;
    const char* expected;
  } cases[] = {
      {hours(5) + minutes(30), "+05:30"},          {-(hours(3) + minutes(30)), "-03:30"},
      {seconds(0), "+00:00"},                       {seconds(-30), "-00:00"},
      {hours(5) + minutes(45) + seconds(15), "+05:45"}, {hours(-11), "-11:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(zone_offset_label(c.offset), c.expected);
}

// A zone database, zone file and localtime link of the test's own.
class ZoneLadder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"Europe/London", "Europe/Paris", "America/New_York"})
      write("zoneinfo/" + std::string(key), "TZif2 fake zone");
    write("zoneinfo/Broken/Zone", "not a zone file");
    write("outside", "TZif2 outside the database");
    sources_.timezone_file = dir() / "timezone";
    sources_.localtime_link = dir() / "localtime";
    sources_.zone_dirs = {dir() / "zoneinfo"};
  }
  const fs::path& dir() const { return home_.root(); }
  void write(const std::string& name, const std::string& data) {
    fs::create_directories((dir() / name).parent_path());
    std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << data;
  }
  void link_localtime_to(const fs::path& target) {
    fs::create_symlink(target, sources_.localtime_link);
  }
  void set_tz(const char* value) {
    if (value)
      home_.env().set("TZ", value);
    else
      home_.env().unset("TZ");
  }

  testkit::TempHome home_;
  ZoneSources sources_;
};

TEST_F(ZoneLadder, ResolvesOnlyWellFormedKeysOfTheDatabase) {
  struct Case {
    std::string name;
    bool expected;
  } cases[] = {
      {"Europe/Paris", true},
      {"Europe", false},                  // a folder
      {"Europe/Rome", false},             // unknown
      {"Broken/Zone", false},             // no TZif magic
      {"", false},
      {"Europe/Paris/", false},
      {"Europe//Paris", false},
      {"Europe/../Europe/Paris", false},  // would resolve as a path
      {"../outside", false},
      {(dir() / "outside").string(), false},  // absolute
      {"EST+5EDT,M3.2.0/2,M11.1.0/2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(resolves(c.name, sources_.zone_dirs), c.expected) << c.name;
}

TEST_F(ZoneLadder, TzVariableWinsWhenItResolves) {
  write("timezone", "Europe/Paris\n");
  link_localtime_to(dir() / "zoneinfo/America/New_York");
  set_tz("Europe/London");
  EXPECT_EQ(local_zone_name(std::nullopt, sources_), "Europe/London");
  // Empty, unknown, a POSIX rule, or a path out of the database: on to the zone file.
  for (const char* tz : {"", "Nowhere/Land", "CET-1CEST,M3.5.0,M10.5.0/3", "../outside"}) {
    set_tz(tz);
    EXPECT_EQ(local_zone_name(std::nullopt, sources_), "Europe/Paris") << tz;
  }
}

TEST_F(ZoneLadder, ZoneFileThenLocaltimeLink) {
  set_tz(nullptr);
  link_localtime_to(dir() / "zoneinfo/America/New_York");
  EXPECT_EQ(local_zone_name(std::nullopt, sources_), "America/New_York");  // no zone file

  write("timezone", "\u00a0 Europe/Paris \u2003\n");  // Unicode white space too
  EXPECT_EQ(local_zone_name(std::nullopt, sources_), "Europe/Paris");

  // A zone file that names nothing, or is not UTF-8 text, or is a folder: on to the link.
  for (std::string text : {"Nowhere/Land\n", "\xff\xfe", ""}) {
    write("timezone", text);
    EXPECT_EQ(local_zone_name(std::nullopt, sources_), "America/New_York");
  }
  fs::remove(sources_.timezone_file);
  fs::create_directory(sources_.timezone_file);
  EXPECT_EQ(local_zone_name(std::nullopt, sources_), "America/New_York");
}

TEST_F(ZoneLadder, LinkIsFollowedThroughEveryHop) {
  set_tz(nullptr);
  // localtime -> hop -> zoneinfo/Europe/Paris, with the folder itself reached through a link.
  fs::create_symlink(dir() / "zoneinfo", dir() / "tzdir");
  fs::create_symlink(dir() / "tzdir/Europe/Paris", dir() / "hop");
  link_localtime_to("hop");
  EXPECT_EQ(local_zone_name(std::nullopt, sources_), "Europe/Paris");
}

TEST_F(ZoneLadder, WithoutANameFallsToTheAbbreviationOfTheGivenInstant) {
  // A plain file at the link's place names no zone; a POSIX rule in TZ is no zone key.
  write("localtime", "TZif2 a copy, not a link");
  set_tz(kLondon);
  EXPECT_EQ(local_zone_name(utc(2026, 8, 3, 12, 0, 0), sources_), "BST");
  EXPECT_EQ(local_zone_name(utc(2026, 1, 3, 12, 0, 0), sources_), "GMT");
  EXPECT_FALSE(local_zone_name(std::nullopt, sources_).empty());
}

TEST_F(ZoneLadder, LinkOutsideAZoneinfoFolderNamesNothing) {
  set_tz("ABC-3");
  write("elsewhere/Europe/Paris", "TZif2");
  link_localtime_to(dir() / "elsewhere/Europe/Paris");
  EXPECT_EQ(local_zone_name(std::nullopt, sources_), "ABC");
}

}  // namespace
}  // namespace velmor::run_files
