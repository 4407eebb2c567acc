/*
 * Checks that Progress prints each file's "Patching" half only when no earlier file is still open,
 * and its result half when that file is dealt with, followed at once by the next waiting file's
 * first half. Errors go to standard error at once, while notes about other names wait for the
 * summary.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_util.h"

namespace blentwick::testing {
namespace {

TEST(ProgressTest, EachHalfOfALineComesWhenItsFileIsTakenUpOrDealtWithInTurn) {
  Capture out;
  Capture err;
  Console console(out.stream());
  Progress progress(console, err.stream());
  // Reported at once on standard error as "could not rewrite: it is read-only".
  const Error read_only{Step::kReadOnly};
  // What each event adds to standard output and to standard error.
  const struct {
    const char* what;
    std::function<void()> event;
    const char* out;
    const char* err;
  } steps[] = {
      {"a.hc taken up, none before it", [&] { progress.taken_up("a.hc"); }, "Patching a.hc..... ",
       ""},
      {"b.hc taken up behind it", [&] { progress.taken_up("b.hc"); }, "", ""},
      {"c.hc too", [&] { progress.taken_up("c.hc"); }, "", ""},
      {"a.hc dealt with",
       [&] {
         progress.dealt_with({"a.hc", 2});
       },
       "2 changes.\nPatching b.hc..... ", ""},
      {"b.hc left unchanged",
       [&] {
         progress.dealt_with({"b.hc", 4, read_only});
       },
       "4 changes.\nPatching c.hc..... ", "blentwick: b.hc: could not rewrite: it is read-only\n"},
      {"c.hc renamed over, with two more names, told of as the run ends",
       [&] {
         // With no change count the line reads "left unchanged."; the 3 becomes "2 more names"
         // only in the summary.
         progress.dealt_with({"c.hc", std::nullopt, {}, {}, true, 3});
       },
       "left unchanged.\n", ""},
      {"d.hc taken up, none before it", [&] { progress.taken_up("d.hc"); }, "Patching d.hc..... ",
       ""},
      {"the summary", [&] { progress.summary(4, 6); },
       "\n4 total files.\n6 total changes.\n1 file left unchanged.\n",
       "blentwick: c.hc: has 2 more names (hard links) that keep the old text\n"},
  };
  std::string printed;
  std::string problems;
  // Expected text accumulates, so each check covers everything printed so far, and a write that
  // comes too early or too late fails at the step that caused it.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.event();
    printed += step.out;
    problems += step.err;
    EXPECT_EQ(printed, out.so_far());
    EXPECT_EQ(problems, err.so_far());
  }
  // Set by b.hc's read-only error.
  EXPECT_TRUE(progress.troubled());
}

}  // namespace
}  // namespace blentwick::testing
