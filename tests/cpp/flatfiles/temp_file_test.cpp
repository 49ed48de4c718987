// Temporary files: a name that exists already (a file or a planted link) is never truncated or
// followed; another name is drawn. The file is owner-only and its guard removes it. A staged file
// is published or leaves nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/flatfiles/temp_file.hpp"
#include "tests/cpp/flatfiles/flatfile_fixture.hpp"

namespace velqor::flatfiles::test {
namespace {

TEST(TempFile, ClashDrawsAgainAndGuardRemoves) {
  ScratchDir dir;
  write_text(dir / "taken", "keep me");
  ::symlink((dir / "victim").c_str(), (dir / "link").c_str());
  // The first two draws land on the existing file and the planted link.
  int calls = 0;
  std::vector<std::string> randoms;
  auto file = create_exclusive([&](std::string_view random) {
    randoms.emplace_back(random);
    ++calls;
    if (calls == 1) return dir / "taken";
    if (calls == 2) return dir / "link";
    return dir / fmt::format("fresh.{}.tmp", random);
  });
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(read_text(dir / "taken"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "victim")) << "the link was not followed";
  for (const std::string& r : randoms) {
    EXPECT_EQ(r.size(), 32u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(randoms[0], randoms[1]);
  struct stat st{};
  ASSERT_EQ(::fstat(file->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(file->fd);
  const fs::path made = file->guard.path();
  EXPECT_TRUE(fs::exists(made));
  file->guard.reset();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"link", "taken"}));
}

TEST(TempFile, EveryDrawTakenFails) {
  ScratchDir dir;
  write_text(dir / "taken", "x");
  auto file = create_exclusive([&](std::string_view) { return dir / "taken"; });
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().get<Error::Io>()->code, EEXIST);
  EXPECT_EQ(read_text(dir / "taken"), "x");
}

TEST(TempFile, PublishReplacesTheDestinationOrLeavesItAlone) {
  ScratchDir dir;
  struct Case {
    std::string name;
    bool source;        // the finished file exists
    std::string target; // relative to the scratch directory
    int error;          // 0: published
  };
  const std::vector<Case> cases = {
      {"replaces an earlier file", true, "out.csv", 0},
      {"a missing source leaves the destination", false, "out.csv", ENOENT},
      {"a missing directory fails the rename", true, "absent/out.csv", ENOENT},
  };
  for (const Case& c : cases) {
    write_text(dir / "out.csv", "earlier");
    const fs::path from = dir / "out.csv.tmp";
    if (c.source) write_text(from, "finished");
    Status s = publish_file(from, dir / c.target);
    if (c.error == 0) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().display();
      EXPECT_EQ(read_text(dir / c.target), "finished") << c.name;
      EXPECT_FALSE(fs::exists(from)) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().get<Error::Io>()->code, c.error) << c.name;
      EXPECT_EQ(read_text(dir / "out.csv"), "earlier") << c.name;
    }
    fs::remove(from);
  }
  // A bare name publishes in the working directory, whose entry is synced too.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  write_text("bare.tmp", "x");
  const Status bare = publish_file("bare.tmp", "bare");
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(read_text(dir / "bare"), "x");
}

// A staged file takes its target's name only when published; given up, dropped, or failing its
// rename, it leaves nothing and the earlier file as it was.
TEST(TempFile, StagedFileIsPublishedOrLeavesNothing) {
  ScratchDir dir;
  enum class End { Publish, GiveUp, Drop, FailedRename };
  const std::vector<std::pair<std::string, End>> cases = {
      {"published", End::Publish},
      {"given up", End::GiveUp},
      {"dropped", End::Drop},
      {"its rename fails", End::FailedRename},
  };
  for (const auto& [name, end] : cases) {
    write_text(dir / "out.csv", "earlier");
    write_text(dir / "out.csv.tmp", "finished");
    const fs::path target = end == End::FailedRename ? dir / "absent" / "out.csv" : dir / "out.csv";
    {
      StagedFile staged(TempFileGuard(dir / "out.csv.tmp"), target);
      EXPECT_EQ(staged.target(), target) << name;
      if (end == End::Publish) {
        ASSERT_TRUE(staged.publish()) << name;
      } else if (end == End::GiveUp) {
        staged.give_up();
      } else if (end == End::FailedRename) {
        EXPECT_FALSE(staged.publish()) << name;
      }
      if (end == End::GiveUp || end == End::FailedRename) {
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.csv"}) << name;
      }
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.csv"}) << name;
    EXPECT_EQ(read_text(dir / "out.csv"), end == End::Publish ? "finished" : "earlier") << name;
  }
}

}  // namespace
}  // namespace velqor::flatfiles::test
