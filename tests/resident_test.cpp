/*
 * Checks how a glibc tunables string is rewritten to switch off malloc's per-thread cache. An
 * unset or empty string becomes just tcache_count=0, and other tunables get it appended after a
 * colon. Nothing is changed (nullopt) when an entry named exactly glibc.malloc.tcache_count is
 * already present, whatever its value.
 */
#include "agent/resident.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hrb::test {
namespace {

TEST(Resident, TunablesTurnTheThreadCacheOffUnlessTheySayItsSize) {
  const std::string off = "glibc.malloc.tcache_count=0";
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> wanted;
  };
  const Case cases[] = {
      {std::nullopt, off},
      {"", off},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:" + off},
      {"glibc.malloc.tcache_max=0", "glibc.malloc.tcache_max=0:" + off},
      // A name that only ends like it is another tunable.
      {"x.glibc.malloc.tcache_count=1", "x.glibc.malloc.tcache_count=1:" + off},
      {off, std::nullopt},
      {"glibc.malloc.tcache_count=7", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=7", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current.value_or("(unset)"));
    EXPECT_EQ(tunablesWithoutThreadCache(c.current), c.wanted);
  }
}

}  // namespace
}  // namespace hrb::test
