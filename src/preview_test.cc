#include "preview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "recording_file_system.h"
#include "test_util.h"

namespace blentwick::testing {
namespace {

TEST(PreviewTest, AScriptChangedBetweenItsTwoReadsIsReported) {
  RecordingFileSystem fs;
  fs.add("a.hc", "x{y}");
  fs.add("b.hc", "p{q}");
  // Another program appends to a.hc once its first read is done.
  fs.changed_after_count.insert("a.hc");
  Capture out;
  Capture err;
  const Folder here{"", fs};
  EXPECT_EQ(2, preview_scripts({&here, 1}, out.stream(), err.stream()));
  EXPECT_EQ("blentwick: a.hc: changed while its diff was made: the diff may not match it\n",
            err.text());
  // The other script is still shown, and nothing is written.
  const std::string shown = out.text();
  EXPECT_NE(std::string::npos, shown.find("--- a/b.hc\n+++ b/b.hc\n@@ -1 +1,3 @@\n-p{q}\n"))
      << shown;
  EXPECT_EQ("x{y}appended", fs.text("a.hc"));
  EXPECT_EQ("p{q}", fs.text("b.hc"));
  EXPECT_EQ(0u, fs.new_files());
}

TEST(PreviewTest, HunksHaveTheirContextAndJoinWhereTheirContextsMeet) {
  // With one line of context: changes two unchanged lines apart share a
  // hunk, three apart do not.
  RecordingFileSystem fs;
  fs.add("a.hc", "1\n{2\n3\n4\n{5\n6\n7\n8\n{9\n10\n11");
  Capture out;
  Capture err;
  const Folder here{"", fs};
  EXPECT_EQ(1, preview_scripts({&here, 1}, out.stream(), err.stream(), 1));
  EXPECT_EQ(
      "--- a/a.hc\n+++ b/a.hc\n"
      "@@ -1,6 +1,8 @@\n 1\n-{2\n+\n+{2\n 3\n 4\n-{5\n+\n+   {5\n 6\n"
      "@@ -8,3 +10,4 @@\n 8\n-{9\n+\n+      {9\n 10\n",
      out.text());
  EXPECT_EQ("", err.text());
}

}  // namespace
}  // namespace blentwick::testing
