/*
 * Turns captured samples into the two figures tests check a tone against: frequency and amplitude.
 */
#include "support/ToneMeasurement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace corvale::test
{

double measureFrequency (const std::vector<float>& x, double rate)
{
    std::vector<double> crossings, periods;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back (static_cast<double> (i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back (crossings[i] - crossings[i - 1]);
    if (periods.empty())
        return 0.0;
    std::nth_element (periods.begin(), periods.begin() + static_cast<std::ptrdiff_t> (periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

double sineAmplitudeFromRms (const std::vector<float>& x)
{
    if (x.empty())
        return 0.0;
    double sum = 0.0;
    for (const auto sample : x)
        sum += static_cast<double> (sample) * sample;
    // Peak is RMS times root two: a sine of peak 0.5 has mean square 0.125, and sqrt(0.25) is 0.5.
    return std::sqrt (2.0 * sum / static_cast<double> (x.size()));
}

} // namespace corvale::test
