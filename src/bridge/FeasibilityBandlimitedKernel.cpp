#include "bridge/FeasibilityBandlimitedKernel.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
 #define CORVALE_KERNEL_X86 1
#endif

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

inline int phaseIndex (double cursor, double floorOfCursor) noexcept
{
    return FeasibilityBandlimitedKernel::phaseForFraction (cursor - floorOfCursor);
}

// Portable path: one dot product per channel and output sample.
double interpolateScalar (const float* table, int taps, int lookBehind, const float* const* history,
                          std::uint32_t mask, float* const* outputs, int numChannels, int numSamples, double c,
                          double ratio) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const double fl = std::floor (c);
        const float* row = table + static_cast<std::size_t> (phaseIndex (c, fl)) * FeasibilityBandlimitedKernel::kMaxTaps;
        const auto slot = static_cast<std::uint32_t> (static_cast<std::int64_t> (fl) - lookBehind) & mask;
        for (int ch = 0; ch < numChannels; ++ch)
            outputs[ch][i] = static_cast<float> (FeasibilityBandlimitedKernel::dotProduct (row, history[ch] + slot, taps));
        c += ratio;
    }
    return c;
}

#if CORVALE_KERNEL_X86
bool detectAvx2Fma() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
}

// Read once at load time, so the real-time path never pays for (or locks around) the check.
const bool hasAvx2Fma = detectAvx2Fma();

__attribute__ ((target ("avx2,fma"))) inline double horizontalSum (__m256d v) noexcept
{
    __m128d lo = _mm256_castpd256_pd128 (v);
    const __m128d hi = _mm256_extractf128_pd (v, 1);
    lo = _mm_add_pd (lo, hi);
    return _mm_cvtsd_f64 (_mm_add_sd (lo, _mm_unpackhi_pd (lo, lo)));
}

// The channels of one call (one or two) share each row's float-to-double conversion.
// Products and sums are in double, exactly as the scalar path computes them (only the order
// of the additions differs).
template <int Channels>
__attribute__ ((target ("avx2,fma"))) double interpolateAvx2 (const float* table, int taps, int lookBehind,
                                                              const float* const* history, std::uint32_t mask,
                                                              float* const* outputs, int numSamples, double c,
                                                              double ratio) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const double fl = std::floor (c);
        const float* row = table + static_cast<std::size_t> (phaseIndex (c, fl)) * FeasibilityBandlimitedKernel::kMaxTaps;
        const auto slot = static_cast<std::uint32_t> (static_cast<std::int64_t> (fl) - lookBehind) & mask;

        const float* samples[Channels];
        __m256d lo[Channels], hi[Channels];
        for (int ch = 0; ch < Channels; ++ch)
        {
            samples[ch] = history[ch] + slot;
            lo[ch] = _mm256_setzero_pd();
            hi[ch] = _mm256_setzero_pd();
        }

        int k = 0;
        for (; k + 8 <= taps; k += 8)
        {
            const __m256d cLo = _mm256_cvtps_pd (_mm_loadu_ps (row + k));
            const __m256d cHi = _mm256_cvtps_pd (_mm_loadu_ps (row + k + 4));
            for (int ch = 0; ch < Channels; ++ch)
            {
                lo[ch] = _mm256_fmadd_pd (cLo, _mm256_cvtps_pd (_mm_loadu_ps (samples[ch] + k)), lo[ch]);
                hi[ch] = _mm256_fmadd_pd (cHi, _mm256_cvtps_pd (_mm_loadu_ps (samples[ch] + k + 4)), hi[ch]);
            }
        }
        if (k + 4 <= taps)
        {
            const __m256d cLo = _mm256_cvtps_pd (_mm_loadu_ps (row + k));
            for (int ch = 0; ch < Channels; ++ch)
                lo[ch] = _mm256_fmadd_pd (cLo, _mm256_cvtps_pd (_mm_loadu_ps (samples[ch] + k)), lo[ch]);
            k += 4;
        }
        for (int ch = 0; ch < Channels; ++ch)
        {
            double y = horizontalSum (_mm256_add_pd (lo[ch], hi[ch]));
            for (int t = k; t < taps; ++t)
                y += static_cast<double> (row[t]) * static_cast<double> (samples[ch][t]);
            outputs[ch][i] = static_cast<float> (y);
        }
        c += ratio;
    }
    return c;
}
#endif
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

double FeasibilityBandlimitedKernel::interpolate (const float* const* history, std::uint32_t mask,
                                                  float* const* outputs, int numChannels, int numSamples,
                                                  double cursor, double ratio) const noexcept
{
    if (numSamples <= 0 || numChannels <= 0)
        return cursor;

    const float* coefficients = table.data();
#if CORVALE_KERNEL_X86
    if (hasAvx2Fma)
    {
        // Every pass walks the same cursor path, so each channel sees identical positions.
        double end = cursor;
        int ch = 0;
        for (; ch + 2 <= numChannels; ch += 2)
            end = interpolateAvx2<2> (coefficients, tapCount, lookBehind, history + ch, mask, outputs + ch,
                                      numSamples, cursor, ratio);
        if (ch < numChannels)
            end = interpolateAvx2<1> (coefficients, tapCount, lookBehind, history + ch, mask, outputs + ch,
                                      numSamples, cursor, ratio);
        return end;
    }
#endif
    return interpolateScalar (coefficients, tapCount, lookBehind, history, mask, outputs, numChannels, numSamples,
                              cursor, ratio);
}

const char* FeasibilityBandlimitedKernel::getShapeName() const noexcept
{
    return legacyShape ? "Legacy arbitrary-rate 192-tap" : "Near-unity 20-tap";
}

} // namespace corvale
