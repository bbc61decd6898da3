#include "bridge/FeasibilityBandlimitedKernel.h"

#include <cmath>

namespace corvale
{

namespace
{
constexpr double kPi = 3.14159265358979323846;

// Device and host at the same nominal rate: a short kernel that leans towards the past,
// so it needs only 5 frames of look-ahead.
constexpr double kNearUnityTolerance = 1e-9;
constexpr int kNearUnityTaps = 20;
constexpr int kNearUnityLookBehind = 14;
constexpr int kNearUnityLookAhead = 5;
constexpr double kNearUnityCutoff = 0.995;
constexpr double kKaiserBeta = 7.5;
constexpr double kKaiserNormaliser = 268.16131151518937; // I0 (7.5)

// Any other ratio: a long anti-aliasing kernel with its cutoff below the lower Nyquist.
constexpr int kLegacyTaps = 192;
constexpr int kLegacyLookBehind = 95;
constexpr int kLegacyLookAhead = 96;
constexpr double kLegacyCutoffFactor = 0.9;

constexpr double kCutoffTolerance = 1e-12;
} // namespace

FeasibilityBandlimitedKernel::FeasibilityBandlimitedKernel()
    : table (static_cast<std::size_t> (kPhaseCount) * kMaxTaps, 0.0f)
{
}

double FeasibilityBandlimitedKernel::besselI0 (double x) noexcept
{
    const double y = (x * 0.5) * (x * 0.5);
    double term = y;
    double sum = 1.0 + y;
    if (term < 1e-15 * sum)
        return sum;

    for (int k = 2; k <= 29; ++k)
    {
        term = term * y / (static_cast<double> (k) * k);
        sum += term;
        if (term < 1e-15 * sum)
            break;
    }
    return sum;
}

void FeasibilityBandlimitedKernel::configure (double ratio)
{
    const bool nearUnity = std::abs (ratio - 1.0) < kNearUnityTolerance;
    const int newTaps = nearUnity ? kNearUnityTaps : kLegacyTaps;
    const int newBehind = nearUnity ? kNearUnityLookBehind : kLegacyLookBehind;
    const int newAhead = nearUnity ? kNearUnityLookAhead : kLegacyLookAhead;
    const double newCutoff = nearUnity ? kNearUnityCutoff
                                       : (ratio > 0.0 ? kLegacyCutoffFactor * std::min (1.0, 1.0 / ratio)
                                                      : kLegacyCutoffFactor);

    if (built && tapCount == newTaps && lookBehind == newBehind && lookAhead == newAhead
        && legacyShape == ! nearUnity && std::abs (newCutoff - cutoff) <= kCutoffTolerance)
        return;

    tapCount = newTaps;
    lookBehind = newBehind;
    lookAhead = newAhead;
    legacyShape = ! nearUnity;
    built = false;

    // The window depends only on the tap index, so it is computed once, not per phase.
    double window[kMaxTaps] {};
    for (int j = 0; j < tapCount; ++j)
    {
        if (legacyShape)
        {
            const double t = 2.0 * kPi * j / 191.0;
            window[j] = 0.35875 - 0.48829 * std::cos (t) + 0.14128 * std::cos (2.0 * t) - 0.01168 * std::cos (3.0 * t);
        }
        else
        {
            const double u = 2.0 * j / 19.0 - 1.0;
            window[j] = besselI0 (kKaiserBeta * std::sqrt (std::max (0.0, 1.0 - u * u))) / kKaiserNormaliser;
        }
    }

    for (int p = 0; p < kPhaseCount; ++p)
    {
        float* r = table.data() + static_cast<std::size_t> (p) * kMaxTaps;
        std::fill (r, r + kMaxTaps, 0.0f);
        const double f = static_cast<double> (p) / kPhaseCount;
        double sum = 0.0;

        for (int j = 0; j < tapCount; ++j)
        {
            const double x = j - lookBehind - f;
            const double s = std::abs (x) < 1e-12 ? newCutoff : std::sin (kPi * newCutoff * x) / (kPi * x);
            const double c = s * window[j];
            r[j] = static_cast<float> (c);
            sum += c;
        }

        if (std::abs (sum) > 1e-20)
            for (int j = 0; j < tapCount; ++j)
                r[j] = static_cast<float> (static_cast<double> (r[j]) / sum);
    }

    cutoff = newCutoff;
    built = true;
}

double FeasibilityBandlimitedKernel::dotProduct (const float* coefficients, const float* samples, int taps) noexcept
{
    double acc = 0.0;
#pragma omp simd reduction(+ : acc)
    for (int k = 0; k < taps; ++k)
        acc += static_cast<double> (coefficients[k]) * static_cast<double> (samples[k]);
    return acc;
}

const char* FeasibilityBandlimitedKernel::getShapeName() const noexcept
{
    return legacyShape ? "Legacy arbitrary-rate 192-tap" : "Near-unity 20-tap";
}

} // namespace corvale
