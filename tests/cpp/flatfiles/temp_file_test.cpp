// Temporary files: a name that exists already (a file or a planted link) is never truncated or
// followed; another name is drawn. The file is owner-only and its guard removes it.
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

}  // namespace
}  // namespace velqor::flatfiles::test
