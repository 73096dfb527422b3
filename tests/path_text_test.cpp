/*
 * Checks path_text, which normalises path strings without touching the filesystem, and
 * expand_home, which expands a leading tilde using HOME or the named user's home.
 */
#include "support/path_text.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pagelark {
namespace {

// Repeated and trailing slashes collapse and "." parts drop, but ".." is kept unresolved. An empty
// path becomes "." and a leading tilde is left as is.
TEST(PathText, Normalises) {
  struct Case {
    std::string input, text;
  } cases[] = {
      {"/a//b///c/", "/a/b/c"}, {"./a/./b/.", "a/b"}, {"a/../b", "a/../b"}, {"../x", "../x"},
      {"/", "/"},               {"//", "/"},          {"", "."},            {".", "."},
      {"./", "."},              {"~/x/", "~/x"},      {"/a b/é/", "/a b/é"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(c.input), c.text) << c.input;
}

// Only a leading "~" or "~/" uses HOME, and a trailing slash survives. "~root" resolves through
// that user's home, an unknown user is left untouched, and HOME "/" gives "/x", not "//x".
TEST(PathText, ExpandsHome) {
  testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"HOME", "/home/tester"}});
  EXPECT_EQ(expand_home("~"), "/home/tester");
  EXPECT_EQ(expand_home("~/Notes Out/"), "/home/tester/Notes Out/");
  EXPECT_EQ(expand_home("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(expand_home("rel"), "rel");
  EXPECT_EQ(expand_home("~root/x"), "/root/x");
  EXPECT_EQ(expand_home("~no_such_user_here/x"), "~no_such_user_here/x");
  env.set("HOME", "/");
  EXPECT_EQ(expand_home("~/x"), "/x");
}

}  // namespace
}  // namespace pagelark
