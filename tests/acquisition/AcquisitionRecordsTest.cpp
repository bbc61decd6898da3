#include "acquisition/FeasibilityAcquisitionBackend.h"
#include "acquisition/FeasibilityDeviceOpenFacts.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

// The controller reads "not started" from these defaults, so they must never drift to a
// value that looks like a running stream or a known exclusive owner.
TEST (AcquisitionRecords, DefaultsDescribeNothingOpen)
{
    const FeasibilityOpenResult open;
    EXPECT_TRUE (open.result.failed());
    EXPECT_EQ (open.result.getErrorMessage(), "The input device was not opened.");
    EXPECT_FALSE (open.format.has_value());
    EXPECT_EQ (open.meters, nullptr);

    const FeasibilityDeviceOpenFacts facts;
    EXPECT_EQ (facts.hogProcessIdBefore, -1);
    EXPECT_EQ (facts.hogProcessIdAfter, -1);
    EXPECT_FALSE (facts.openAccepted);
    EXPECT_FALSE (facts.bufferSizeRequested);

    const FeasibilityBackendMetrics metrics;
    EXPECT_FALSE (metrics.deviceOpen || metrics.devicePlaying || metrics.deviceListChanged || metrics.stopped || metrics.errored || metrics.deviceUnavailable);
    EXPECT_EQ (metrics.realtime.callbackCount, 0u);
}

} // namespace
} // namespace corvale
