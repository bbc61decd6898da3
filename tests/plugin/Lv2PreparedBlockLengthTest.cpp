/*
 * Checks lv2PreparedBlockLength over a table of cases, each giving an optional maximum and an
 * optional nominal block length and the block length to prepare. In the cases, a positive nominal
 * at or below the maximum wins. Otherwise the maximum is used, and zero results when neither value
 * is usable.
 */
#include "plugin/Lv2PreparedBlockLength.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

struct BlockLengthCase
{
    const char* what;
    // The announced lengths are 64-bit, so a maximum of 2^40, beyond int, still yields the nominal
    // 64.
    std::optional<std::int64_t> maximum;
    std::optional<std::int64_t> nominal;
    int prepared;
};

class Lv2PreparedBlockLength : public ::testing::TestWithParam<BlockLengthCase>
{
};

TEST_P (Lv2PreparedBlockLength, PreparesForTheBlockTheHostWillSend)
{
    const auto& c = GetParam();
    EXPECT_EQ (lv2PreparedBlockLength (c.maximum, c.nominal), c.prepared);
}

// Each case's `what` becomes its test name, so it must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P (
    Announcements, Lv2PreparedBlockLength,
    ::testing::Values (BlockLengthCase { "ArdoursWorstCaseMaximumWithItsEngineBlock", 8192, 128, 128 },
                       BlockLengthCase { "NominalEqualToMaximum", 512, 512, 512 },
                       BlockLengthCase { "OnlyAMaximum", 1024, std::nullopt, 1024 },
                       BlockLengthCase { "OnlyANominal", std::nullopt, 256, 256 },
                       BlockLengthCase { "NominalAboveMaximumIsIgnored", 256, 1024, 256 },
                       BlockLengthCase { "ZeroNominalIsIgnored", 4096, 0, 4096 },
                       BlockLengthCase { "NegativeNominalIsIgnored", 4096, -64, 4096 },
                       BlockLengthCase { "MaximumBeyondIntWithANominal", std::int64_t { 1 } << 40, 64, 64 },
                       BlockLengthCase { "NothingUsable", 0, std::nullopt, 0 },
                       BlockLengthCase { "NothingAnnounced", std::nullopt, std::nullopt, 0 }),
    [] (const auto& info) { return std::string (info.param.what); });

} // namespace
} // namespace corvale
