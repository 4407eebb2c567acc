/*
 * Tests how Progress splits each file's line into a first half, written when the file is taken up
 * and no earlier file is still waiting, and a second half, written when the file is dealt with.
 * The first test runs a table of events in order. After each event it compares everything captured
 * so far with the expected output joined up to that step, so an event that writes too early, too
 * late or twice fails at that step. The second test sends both streams to one capture so that
 * their order can be checked.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_util.h"

namespace blentwick::testing {
namespace {

TEST(ProgressTest, EachHalfOfALineComesWhenItsFileIsTakenUpOrDealtWithInTurn) {
  Capture out;
  Capture err;
  StandardOutput output(out.stream());
  Progress progress(output, err.stream());
  // What each event adds to standard output and to standard error.
  const struct {
    const char* what;
    std::function<void()> event;
    // Only what this one event adds; the loop joins these up before comparing.
    const char* out;
    const char* err;
  } steps[] = {
      {"a.hc taken up, none before it", [&] { progress.taken_up("a.hc"); }, "Patching a.hc..... ",
       ""},
      {"b.hc taken up behind it", [&] { progress.taken_up("b.hc"); }, "", ""},
      {"c.hc too", [&] { progress.taken_up("c.hc"); }, "", ""},
      {"a.hc replaced",
       [&] {
         // Two changes and b.hc waiting, so "2 changes." and b.hc's first half come in one write.
         progress.dealt_with({"a.hc", {}, Replaced{2}});
       },
       "2 changes.\nPatching b.hc..... ", ""},
      {"b.hc left unchanged",
       [&] {
         // With a problem to tell, the line ends first, the problem goes to standard error, and
         // only then does c.hc's first half follow.
         progress.dealt_with({"b.hc", {}, LeftAlone{Error{Step::kReadOnly}}});
       },
       "left unchanged.\nPatching c.hc..... ",
       "blentwick: b.hc: could not rewrite: it is read-only\n"},
      {"c.hc replaced, with two more names, told of as the run ends",
       [&] {
         // Two other names make Progress record three links with one renamed over; at the summary
         // 3 - 1 = 2 names are reported. Nothing is waiting, so no first half follows.
         progress.dealt_with({"c.hc", {}, Replaced{6, std::nullopt, "", 2}});
       },
       "6 changes.\n", ""},
      {"d.hc taken up, none before it", [&] { progress.taken_up("d.hc"); }, "Patching d.hc..... ",
       ""},
      {"d.hc left unchanged too",
       [&] {
         // The queue was empty, so d.hc's first half was shown as soon as it was taken up.
         progress.dealt_with({"d.hc", {}, LeftAlone{Error{Step::kInUse}}});
       },
       "left unchanged.\n", "blentwick: d.hc: in use by another program; left as it is\n"},
      {"the summary", [&] { progress.summary(); },
       "\n4 total files.\n8 total changes.\n2 files left unchanged.\n",
       "blentwick: c.hc: has 2 more names (hard links) that keep the old text\n"},
  };
  // The expected texts so far, joined step by step: 4 files, 2 + 6 = 8 changes (files left
  // unchanged add none), and 2 unchanged.
  std::string printed;
  std::string problems;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.event();
    printed += step.out;
    problems += step.err;
    EXPECT_EQ(printed, out.so_far());
    EXPECT_EQ(problems, err.so_far());
  }
  // Any file left unchanged is enough to make the run troubled.
  EXPECT_TRUE(progress.troubled());
}

TEST(ProgressTest, AProblemComesBeforeTheNextLineWhereBothStreamsShareOneTerminal) {
  Capture both;
  StandardOutput output(both.stream());
  // One stream for both, so the problem must land between the ended line and b.hc's first half,
  // not after it.
  Progress progress(output, both.stream());
  progress.taken_up("a.hc");
  progress.taken_up("b.hc");
  progress.dealt_with({"a.hc", {}, LeftAlone{Error{Step::kReadOnly}}});
  EXPECT_EQ(
      "Patching a.hc..... left unchanged.\n"
      "blentwick: a.hc: could not rewrite: it is read-only\n"
      "Patching b.hc..... ",
      both.so_far());
}

}  // namespace
}  // namespace blentwick::testing
