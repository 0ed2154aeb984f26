// The archiving step with the real 7za, and with stand-ins where only they can show a fault.
#include <gtest/gtest.h>

#include "archive/archiver.hpp"

namespace ravek {
namespace {

TEST(KilobyteFigure, IsWholeKilobytesPlusOne) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1}, {1023, 1}, {1024, 2}, {2047, 2}, {2048, 3}, {std::int64_t{3} << 30, 3145729}};
  for (const auto& [bytes, figure] : cases) EXPECT_EQ(KilobyteFigure(bytes), figure) << bytes;
  EXPECT_EQ(SizeLogEntry(7, 1024), "7: 2 ; ");
}

}  // namespace
}  // namespace ravek
