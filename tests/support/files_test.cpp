#include "velmor/support/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/inheriting_child.hpp"
#include "support/refusing_folders.hpp"
#include "support/testkit.hpp"
#include "velmor/support/process.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmor-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  size_t entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(FilesTest, ReplaceKeepsThePermissionBitsOfTheFileItReplaces) {
  fs::path p = dir_ / "reg.yaml";
  files::replace_atomically(p, "one\n");
  EXPECT_EQ(files::read(p), "one\n");
  ::chmod(p.c_str(), 0640);
  files::replace_atomically(p, "two\n");
  EXPECT_EQ(files::read(p), "two\n");
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(entries(), 1u) << "no temporary sibling is left behind";
}

TEST_F(FilesTest, ContentMadeInPiecesReplacesWholeOrNotAtAll) {
  fs::path p = dir_ / "layer.usda";
  files::replace_atomically(p, [](const files::ContentSink& sink) {
    sink("#usda 1.0\n");
    sink("");
    sink("def \"A\"\n{\n}\n");
  });
  EXPECT_EQ(files::read(p), "#usda 1.0\ndef \"A\"\n{\n}\n");
  EXPECT_THROW(files::replace_atomically(p,
                                         [](const files::ContentSink& sink) {
                                           sink(std::string(100000, 'x'));
                                           throw Error("the writer gave up");
                                         }),
               Error);
  EXPECT_EQ(files::read(p), "#usda 1.0\ndef \"A\"\n{\n}\n");
  EXPECT_EQ(entries(), 1u) << "the temporary of the failed write is gone";
}

TEST_F(FilesTest, ReplaceThroughAFixedSiblingLeavesOnlyTheTarget) {
  fs::path p = dir_ / "solvers-registry.yaml";
  files::replace_atomically_via(p, dir_ / "solvers-registry.tmp", "a: 1\n");
  EXPECT_EQ(files::read(p), "a: 1\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, ExclusiveCreateNeverOverwritesAndSecretsAreCreatedPrivate) {
  fs::path p = dir_ / ".signing-secret";
  files::create_exclusive(p, "key", 0600);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_THROW(files::create_exclusive(p, "other", 0600), files::FileExistsError);
  EXPECT_EQ(files::read(p), "key");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, PendingFileHoldsOnlyAHiddenTemporaryUntilPublished) {
  const std::string long_name = std::string(250, 'v') + ".usda";
  for (const std::string& name : {std::string("1.0.usda"), long_name}) {
    SCOPED_TRACE(name.size());
    const fs::path p = dir_ / name;
    {
      files::PendingFile dropped(p);
      const std::string temp = dropped.temporary_path().filename().string();
      EXPECT_TRUE(temp.starts_with(".") && !temp.ends_with(".usda") && temp.size() <= 255) << temp;
      EXPECT_FALSE(fs::exists(p));
    }
    EXPECT_EQ(entries(), 0u) << "an unpublished temporary is removed";
    files::PendingFile taken(p), won(p);
    won.publish("first");
    EXPECT_THROW(taken.publish("second"), files::FileExistsError);
    EXPECT_EQ(files::read(p), "first");
    EXPECT_EQ(entries(), 1u);
    fs::remove(p);
  }
  EXPECT_THROW(files::PendingFile(dir_ / "no-such-dir" / "f"), Error);
}

// A killed writer's temporary goes with the next write into its directory; nothing else does.
TEST_F(FilesTest, AWriteRemovesOnlyTheUnlockedTemporariesOfItsOwnNaming) {
  const std::string digits = "0123456789abcdef";
  const fs::path abandoned[] = {dir_ / (".car.usda.tmp-" + digits), dir_ / (".v1.usda.tmp-" + digits)};
  const fs::path kept[] = {dir_ / ("car.usda.tmp-" + digits),        // not hidden
                           dir_ / (".car.usda.tmp-" + digits.substr(1)),  // 15 digits
                           dir_ / (".car.usda.tmp-" + digits + "0"),      // 17 digits
                           dir_ / ".car.usda.tmp-0123456789ABCDEF",      // not ours: upper case
                           dir_ / ".car.usda.tmp-0123456789abcdeg",
                           dir_ / (".tmp-" + digits),
                           dir_ / ".car.usda.lock",
                           dir_ / ("notes.txt.tmp-" + digits)};
  for (const fs::path& p : abandoned) files::replace_atomically_via(p, dir_ / "staging", "left by a killed writer");
  for (const fs::path& p : kept) files::replace_atomically_via(p, dir_ / "staging", "someone else's");
  const fs::path held = dir_ / (".held.usda.tmp-" + digits);  // its writer lives: it holds the lock
  files::replace_atomically_via(held, dir_ / "staging", "being written");
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  fs::create_directory(dir_ / (".dir.tmp-" + digits));
  fs::create_symlink(kept[0], dir_ / (".link.tmp-" + digits));

  files::replace_atomically(dir_ / "car.usda", "saved\n");
  for (const fs::path& p : abandoned) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_EQ(files::read(p), "someone else's") << p;
  EXPECT_EQ(files::read(held), "being written");
  EXPECT_TRUE(fs::is_directory(dir_ / (".dir.tmp-" + digits)));
  EXPECT_TRUE(fs::is_symlink(dir_ / (".link.tmp-" + digits)));
  ::close(holder);

  files::PendingFile pending(dir_ / "v2.usda");  // a freeze's first step sweeps as well
  EXPECT_FALSE(fs::exists(held)) << "its writer is gone";
}

// Where flock needs a descriptor open for writing to lock (NFS), the sweep still tells a killed
// writer's temporary from a live one's.
TEST_F(FilesTest, TheSweepJudgesWhereLocksNeedADescriptorOpenForWriting) {
  const std::string digits = "0123456789abcdef";
  const fs::path abandoned = dir_ / (".car.usda.tmp-" + digits), held = dir_ / (".held.usda.tmp-" + digits);
  for (const fs::path& p : {abandoned, held}) files::replace_atomically_via(p, dir_ / "staging", "written");
  const int holder = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);  // as its writer holds it
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const process::Result r = process::run({testkit::tool_path("sweep_with_nfs_locks"), dir_.string()});
  ::close(holder);
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(held));
}

// A hard link named like a temporary is somebody's file, unless its other name is the file its
// own name is for: a publish whose temporary stayed (its writer killed between the link and the
// unlink, or the unlink refused), which may go once no writer holds it.
TEST_F(FilesTest, AHardLinkNamedLikeATemporaryGoesOnlyAsASecondNameOfItsFile) {
  const std::string digits = "0123456789abcdef";
  struct Case {
    const char* what;
    const char* named_for;  // the file the temporary's name is for
    bool held;              // its writer lives
    bool goes;
  } cases[] = {
      {"left by a publish", "notes.txt", false, true},
      {"its publish still under way", "notes.txt", true, false},
      {"named for a file that is not there", "gone.txt", false, false},
      {"named for another file", "other.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = dir_ / "notes.txt", link = dir_ / ("." + std::string(c.named_for) + ".tmp-" + digits);
    files::replace_atomically(file, "kept\n");
    files::replace_atomically(dir_ / "other.txt", "another\n");
    fs::create_hard_link(file, link);
    const int holder = c.held ? ::open(link.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    files::sweep_temporaries(dir_);
    if (holder >= 0) ::close(holder);
    EXPECT_EQ(fs::exists(link), !c.goes);
    EXPECT_EQ(files::read(file), "kept\n");
    EXPECT_EQ(fs::hard_link_count(file), c.goes ? 1u : 2u);
  }
}

// The published file takes its name in the step that takes the temporary's, so a writer killed
// at any point never leaves it under a second name (which the sweep keeps, as it keeps every
// hard link).
TEST_F(FilesTest, APublishedFileNeverStandsUnderTwoNames) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  files::create_exclusive(dir_ / "v1.usda", "frozen\n");
  std::vector<std::string> created, renamed_to;
  alignas(inotify_event) char events[4096];
  const ssize_t n = ::read(watch, events, sizeof events);
  ::close(watch);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    ((event->mask & IN_CREATE) ? created : renamed_to).emplace_back(event->name);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].starts_with(".v1.usda.tmp-")) << created[0];
  EXPECT_EQ(renamed_to, std::vector<std::string>{"v1.usda"});
  EXPECT_EQ(fs::hard_link_count(dir_ / "v1.usda"), 1u);
  EXPECT_EQ(entries(), 1u);
}

// Some container runtimes filter system calls and answer EPERM for one they do not know, the
// rename without replacing among them: publishing then takes the hard link, as on a file system
// without that rename, and leaves the file under one name.
TEST_F(FilesTest, PublishingWorksWhereAFilterRefusesTheRenameWithoutReplacing) {
  const testkit::Filtered r = testkit::under_filter({dir_.string()});
  if (r.skipped) GTEST_SKIP() << r.why_not;
  ASSERT_TRUE(r.result.outcome == process::Outcome::completed && r.result.returncode == 0) << r.result.err;
  EXPECT_EQ(r.result.out,
            "rename without replacing: Operation not permitted\n"
            "create_exclusive: secret, 1 name(s)\n"
            "create_exclusive again: file already exists: '" + (dir_ / "key").string() + "'\n"
            "PendingFile: #usda 1.0\n, 1 name(s)\n"
            "log rotated: started\n, 1 name(s)\n"
            "left in " + dir_.filename().string() + ": 1.0.usda key server.log.1\n");
  EXPECT_EQ(mode_of(dir_ / "key"), 0600u);
}

// Where the system refuses part of the move that publishes a file, the answer says which steps
// it refused; a publish whose temporary cannot be removed is done, the temporary its second name
// until a write into the folder may remove it; a writer killed between the link and the unlink
// leaves nothing that the next write keeps.
TEST_F(FilesTest, APublishThatTheSystemRefusesInPartSaysWhatFailedAndLeavesOneName) {
  const fs::path key = dir_ / "key";
  struct Case {
    const char* filter;
    std::string told;        // what the publishing process prints ("" when it is killed)
    uintmax_t names_after;   // of the published file, before the next write (0: not there)
  } cases[] = {
      {"renameat2:EPERM,link:EXDEV",
       "failed: cannot create '" + key.string() +
           "': the system refused both the rename without replacing (Operation not permitted) and the hard "
           "link in its place (Invalid cross-device link)\n",
       0},
      {"renameat2:EPERM,link:EPERM",
       "failed: cannot create '" + key.string() +
           "': the system refused both the rename without replacing (Operation not permitted) and the hard "
           "link in its place (Operation not permitted)\n",
       0},
      {"renameat2:EPERM,unlink:EPERM", "created\n", 2},  // as an append-only folder answers
      {"renameat2:EPERM,unlink:kill", "", 2},             // killed between the link and the unlink
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const testkit::Filtered r = testkit::under_filter({c.filter, "create", key.string(), "secret"});
    if (r.skipped) GTEST_SKIP() << r.why_not;
    EXPECT_EQ(r.result.out, c.told);
    EXPECT_EQ(r.result.returncode, c.told.empty() ? -SIGSYS : 0);
    EXPECT_EQ(fs::exists(key) ? fs::hard_link_count(key) : 0u, c.names_after);
    EXPECT_EQ(entries(), c.names_after);
    files::replace_atomically(dir_ / "car.usda", "saved\n");
    EXPECT_EQ(entries(), c.names_after == 0 ? 1u : 2u) << "only the saved and the published file are left";
    if (c.names_after != 0) {
      EXPECT_EQ(files::read(key), "secret");
      EXPECT_EQ(fs::hard_link_count(key), 1u);
    }
  }
}

// An append-only folder (chattr +a) lets a name be added but none removed: the move that
// publishes is done by the link and tells that its source stays; the leftover goes with the
// first write once the folder lets it.
TEST_F(FilesTest, AMoveInAnAppendOnlyFolderNamesItsLeftover) {
  files::replace_atomically(dir_ / "a", "moved\n");
  {
    testkit::AppendOnlyFolder folder(dir_);
    if (!folder.set()) GTEST_SKIP() << folder.why_not();
    const files::Move m = files::move_without_replacing(dir_ / "a", dir_ / "b");
    EXPECT_EQ(m.error, 0);
    EXPECT_EQ(m.rename_error, EPERM);
    EXPECT_EQ(m.unlink_error, EPERM);
    EXPECT_EQ(m.why(),
              "the rename without replacing was refused (Operation not permitted) and the hard link in its place "
              "made, but the old name could not be removed (Operation not permitted)");
    EXPECT_EQ(fs::hard_link_count(dir_ / "b"), 2u);
    files::create_exclusive(dir_ / "v1.usda", "frozen\n");
    EXPECT_EQ(fs::hard_link_count(dir_ / "v1.usda"), 2u) << "its temporary stays";
  }
  files::replace_atomically(dir_ / "car.usda", "saved\n");
  EXPECT_EQ(fs::hard_link_count(dir_ / "v1.usda"), 1u);
  EXPECT_EQ(entries(), 4u) << "a, b, v1.usda, car.usda";
}

// A host that starts a program while a save is under way, by whatever means, must not hand it
// the temporary (which becomes the saved file) nor its lock.
TEST_F(FilesTest, AChildStartedDuringASaveHoldsNoDescriptorOfIt) {
  const fs::path saved = dir_ / "car.usda";
  testkit::InheritingChild child;
  files::replace_atomically(saved, [&](const files::ContentSink& sink) {
    sink("#usda 1.0\n");
    child.start();
  });
  EXPECT_EQ(child.descriptors_of(saved), std::vector<int>{});
}

TEST_F(FilesTest, FailuresRaiseAndMissingFilesAreTold) {
  EXPECT_FALSE(files::read_if_exists(dir_ / "absent").has_value());
  EXPECT_THROW(files::read(dir_ / "absent"), FileNotFoundError);
  EXPECT_THROW(files::replace_atomically(dir_ / "no-such-dir" / "f", "x"), Error);
}

}  // namespace
