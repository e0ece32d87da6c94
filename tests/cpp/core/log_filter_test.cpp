/*
 * Tests the log Filter. Directives of the form target=level in a comma list match a target by
 * whole :: segments, and the longest match wins. set_global gives the level for any target that no
 * directive covers. Nothing is enabled before a filter is installed.
 */
#include <gtest/gtest.h>

#include "core/log_filter.hpp"

namespace korvane::log {
namespace {

// "korvane_actor::systemx" does not match "korvane_actor::system" because segments must match
// whole, so it falls back to Info. Empty and unparsable entries are skipped.
TEST(LogFilterTest, TargetsMatchByWholeSegmentsLongestFirst) {
  Filter f = Filter::parse("korvane_actor::system=debug, korvane_actor::system::spawn=error,bogus=loud,,");
  f.set_global(Level::Info);
  EXPECT_EQ(f.level_for("korvane_actor::system"), Level::Debug);
  EXPECT_EQ(f.level_for("korvane_actor::system::runtime"), Level::Debug);
  EXPECT_EQ(f.level_for("korvane_actor::system::spawn"), Level::Error);
  EXPECT_EQ(f.level_for("korvane_actor::systemx"), Level::Info);
  EXPECT_EQ(f.level_for("korvane_actor::transport::http2"), Level::Info);
  EXPECT_EQ(f.level_for("bogus"), Level::Info);  // unparsable directive skipped
  EXPECT_EQ(f.most_verbose(), Level::Debug);
}

TEST(LogFilterTest, ForcedGlobalLevelReplacesTheVariables) {
  // Bare levels in the spec, in any case, give way to set_global, so a target with no directive
  // gets Info.
  for (const char* spec : {"warn", "off", "trace", "", "WARN,_core::actor=trace"}) {
    Filter f = Filter::parse(spec);
    f.set_global(Level::Info);
    EXPECT_EQ(f.level_for("korvane_actor::transport::http2::server"), Level::Info) << spec;
  }
  Filter f = Filter::parse("WARN,_core::actor=trace");
  f.set_global(Level::Info);
  EXPECT_EQ(f.level_for("_core::actor"), Level::Trace);
}

TEST(LogFilterTest, NothingIsEnabledBeforeInstallation) {
  EXPECT_FALSE(enabled(Level::Error, "korvane_actor::system"));
}

}  // namespace
}  // namespace korvane::log
