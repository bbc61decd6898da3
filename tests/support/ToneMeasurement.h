#pragma once

#include <vector>

namespace corvale::test
{

// Frequency from the median spacing of rising zero crossings (linearly interpolated), so a
// period that a dummy server drops under load does not bias the estimate. 0 without two
// crossings.
double measureFrequency (const std::vector<float>& samples, double sampleRate);

// The amplitude of a sine with the samples' RMS level: robust against one stray sample.
double sineAmplitudeFromRms (const std::vector<float>& samples);

} // namespace corvale::test
