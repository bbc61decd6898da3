#include "bridge/FeasibilityBandlimitedKernel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <new>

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

// Where the output sample at cursor c reads: its coefficient row and the first frame of its
// window (not yet wrapped into the ring).
struct Window
{
    const float* row;
    std::int64_t start;
};

inline Window windowAt (const float* table, int lookBehind, double c) noexcept
{
    const double fl = std::floor (c);
    const auto phase = static_cast<std::size_t> (FeasibilityBandlimitedKernel::phaseForFraction (c - fl));
    return { table + phase * FeasibilityBandlimitedKernel::kMaxTaps, static_cast<std::int64_t> (fl) - lookBehind };
}

inline std::uint32_t slotOf (std::int64_t frame, std::uint32_t mask) noexcept
{
    return static_cast<std::uint32_t> (frame) & mask;
}

// Portable path: one dot product per channel and output sample.
double interpolateScalar (const float* table, int taps, int lookBehind, const float* const* history,
                          std::uint32_t mask, float* const* outputs, int numChannels, int numSamples, double c,
                          double ratio) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const auto w = windowAt (table, lookBehind, c);
        const auto slot = slotOf (w.start, mask);
        for (int ch = 0; ch < numChannels; ++ch)
            outputs[ch][i] = static_cast<float> (FeasibilityBandlimitedKernel::dotProduct (w.row, history[ch] + slot, taps));
        c += ratio;
    }
    return c;
}

// The polynomial table's layout (see the header): per interval, groups of kGroupTaps taps,
// each group the polynomial coefficients of its taps, lowest order first.
constexpr int kDegree = FeasibilityBandlimitedKernel::kPolynomialDegree;
constexpr int kGroupTaps = FeasibilityBandlimitedKernel::kPolynomialGroupTaps;
constexpr int kGroupFloats = (kDegree + 1) * kGroupTaps;
constexpr int kPhasesPerInterval =
    FeasibilityBandlimitedKernel::kPhaseCount / FeasibilityBandlimitedKernel::kPolynomialIntervals;

// Where the output sample at cursor c reads in the polynomial table: its interval's groups, the
// position of its phase within the interval, and the first frame of its window. The phase is
// rounded down to one of kPhaseCount exactly as the table's row would be.
struct PolynomialWindow
{
    const float* groups;
    float t;
    std::int64_t start;
};

inline PolynomialWindow polynomialWindowAt (const float* polynomial, int lookBehind, double c) noexcept
{
    const double fl = std::floor (c);
    const int phase = FeasibilityBandlimitedKernel::phaseForFraction (c - fl);
    return { polynomial + static_cast<std::size_t> (phase / kPhasesPerInterval) * FeasibilityBandlimitedKernel::kPolynomialStride,
             static_cast<float> (phase % kPhasesPerInterval) / static_cast<float> (kPhasesPerInterval),
             static_cast<std::int64_t> (fl) - lookBehind };
}

// The matrix that turns a polynomial's values at `nodes` into its coefficients (the inverse of
// the Vandermonde matrix), by Gauss-Jordan elimination with partial pivoting.
template <int N>
std::array<std::array<double, N>, N> valuesToCoefficients (const double (&nodes)[N]) noexcept
{
    double m[N][2 * N] {};
    for (int i = 0; i < N; ++i)
    {
        double power = 1.0;
        for (int k = 0; k < N; ++k, power *= nodes[i])
            m[i][k] = power;
        m[i][N + i] = 1.0;
    }
    for (int c = 0; c < N; ++c)
    {
        int pivot = c;
        for (int r = c + 1; r < N; ++r)
            if (std::abs (m[r][c]) > std::abs (m[pivot][c]))
                pivot = r;
        std::swap (m[c], m[pivot]);
        for (int r = 0; r < N; ++r)
        {
            if (r == c)
                continue;
            const double f = m[r][c] / m[c][c];
            for (int k = 0; k < 2 * N; ++k)
                m[r][k] -= f * m[c][k];
        }
    }
    std::array<std::array<double, N>, N> inverse {};
    for (int i = 0; i < N; ++i)
        for (int k = 0; k < N; ++k)
            inverse[static_cast<std::size_t> (i)][static_cast<std::size_t> (k)] = m[i][N + k] / m[i][i];
    return inverse;
}

#if CORVALE_KERNEL_X86
FeasibilityBandlimitedKernel::Path detectFastestPath() noexcept
{
    using Path = FeasibilityBandlimitedKernel::Path;
    __builtin_cpu_init();
    if (! __builtin_cpu_supports ("avx2") || ! __builtin_cpu_supports ("fma"))
        return Path::portable;
    return __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512vl") ? Path::avx512 : Path::avx2;
}

// Read once at load time, so the real-time path never pays for (or locks around) the check.
const FeasibilityBandlimitedKernel::Path fastestPath = detectFastestPath();

__attribute__ ((target ("avx2,fma"))) inline float horizontalSum (__m256 v) noexcept
{
    __m128 x = _mm_add_ps (_mm256_castps256_ps128 (v), _mm256_extractf128_ps (v, 1));
    x = _mm_add_ps (x, _mm_movehl_ps (x, x));
    return _mm_cvtss_f32 (_mm_add_ss (x, _mm_movehdup_ps (x)));
}

// The coefficients of eight taps at position t in their interval: a0 + t (a1 + t (a2 + ...)).
__attribute__ ((target ("avx2,fma"))) inline __m256 coefficientsAt (const float* a, __m256 t) noexcept
{
    __m256 c = _mm256_load_ps (a + kDegree * kGroupTaps);
#pragma GCC unroll 8
    for (int k = kDegree - 1; k >= 0; --k)
        c = _mm256_fmadd_ps (c, t, _mm256_load_ps (a + k * kGroupTaps));
    return c;
}

// Both vector paths render Outputs output samples side by side: each sample's sum is one chain
// of multiply-adds, so with two samples (and two channels) four chains run at once and the
// multiply-add units are not left waiting for the previous addition. The channels share each
// coefficient's evaluation.

// Half h of a group: eight taps' coefficients into each output's sums.
template <bool Masked, int Channels, int Outputs>
__attribute__ ((target ("avx2,fma"))) inline void accumulateAvx2 (const PolynomialWindow (&w)[Outputs],
                                                                  const __m256 (&t)[Outputs],
                                                                  const float* const (&samples)[Outputs][Channels],
                                                                  int h, __m256i restMask,
                                                                  __m256 (&sum)[Outputs][Channels]) noexcept
{
    const int offset = (h / 2) * kGroupFloats + (h % 2) * 8;
#pragma GCC unroll 2
    for (int o = 0; o < Outputs; ++o)
    {
        const __m256 coefficients = coefficientsAt (w[o].groups + offset, t[o]);
#pragma GCC unroll 2
        for (int ch = 0; ch < Channels; ++ch)
        {
            const float* x = samples[o][ch] + h * 8;
            sum[o][ch] = _mm256_fmadd_ps (coefficients, Masked ? _mm256_maskload_ps (x, restMask) : _mm256_loadu_ps (x),
                                          sum[o][ch]);
        }
    }
}

// Eight lanes: a group of sixteen taps is two halves, summed apart, so that each sum's chain is
// half as long (sixteen registers leave no room for more). A last group shorter than sixteen
// taps reads only its taps' samples (masked); its coefficients beyond the taps are zero.
template <int Channels, int Outputs>
__attribute__ ((target ("avx2,fma"))) inline void renderAvx2 (const PolynomialWindow (&w)[Outputs], int taps,
                                                              const float* const* history, std::uint32_t mask,
                                                              float* const* outputs, int i) noexcept
{
    const int fullGroups = taps / kGroupTaps;
    const int rest = taps % kGroupTaps;
    const __m256i lane = _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i restLo = _mm256_cmpgt_epi32 (_mm256_set1_epi32 (rest), lane);
    const __m256i restHi = _mm256_cmpgt_epi32 (_mm256_set1_epi32 (rest - 8), lane);

    __m256 t[Outputs];
    const float* samples[Outputs][Channels];
    __m256 lo[Outputs][Channels], hi[Outputs][Channels];
#pragma GCC unroll 2
    for (int o = 0; o < Outputs; ++o)
    {
        t[o] = _mm256_set1_ps (w[o].t);
#pragma GCC unroll 2
        for (int ch = 0; ch < Channels; ++ch)
        {
            samples[o][ch] = history[ch] + slotOf (w[o].start, mask);
            lo[o][ch] = hi[o][ch] = _mm256_setzero_ps();
        }
    }

    int g = 0;
    for (; g < fullGroups; ++g)
    {
        accumulateAvx2<false> (w, t, samples, 2 * g, restLo, lo);
        accumulateAvx2<false> (w, t, samples, 2 * g + 1, restHi, hi);
    }
    if (rest > 0)
        accumulateAvx2<true> (w, t, samples, 2 * g, restLo, lo);
    if (rest > 8)
        accumulateAvx2<true> (w, t, samples, 2 * g + 1, restHi, hi);

#pragma GCC unroll 2
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 2
        for (int ch = 0; ch < Channels; ++ch)
            outputs[ch][i + o] = horizontalSum (_mm256_add_ps (lo[o][ch], hi[o][ch]));
}

// GCC 12's unmasked AVX-512 extractions warn about an uninitialised value in its own header;
// the zero-masked form with every lane selected is the same instruction.
constexpr __mmask8 kLowFour = 0x0f;

__attribute__ ((target ("avx512f,avx512vl,avx2,fma"))) inline float horizontalSum (__m512 v) noexcept
{
    const __m512d d = _mm512_castps_pd (v);
    return horizontalSum (_mm256_add_ps (_mm256_castpd_ps (_mm512_maskz_extractf64x4_pd (kLowFour, d, 0)),
                                         _mm256_castpd_ps (_mm512_maskz_extractf64x4_pd (kLowFour, d, 1))));
}

__attribute__ ((target ("avx512f,avx512vl,avx2,fma"))) inline __m512 coefficientsAt (const float* a, __m512 t) noexcept
{
    __m512 c = _mm512_load_ps (a + kDegree * kGroupTaps);
#pragma GCC unroll 8
    for (int k = kDegree - 1; k >= 0; --k)
        c = _mm512_fmadd_ps (c, t, _mm512_load_ps (a + k * kGroupTaps));
    return c;
}

// Group g: sixteen taps' coefficients into each output's sums. A mask with every lane set
// loads like an unmasked load.
template <int Channels, int Outputs>
__attribute__ ((target ("avx512f,avx512vl,avx2,fma"))) inline void accumulateAvx512 (
    const PolynomialWindow (&w)[Outputs], const __m512 (&t)[Outputs], const float* const (&samples)[Outputs][Channels],
    int g, __mmask16 lanes, __m512 (&sum)[Outputs][Channels]) noexcept
{
#pragma GCC unroll 2
    for (int o = 0; o < Outputs; ++o)
    {
        const __m512 coefficients = coefficientsAt (w[o].groups + g * kGroupFloats, t[o]);
#pragma GCC unroll 2
        for (int ch = 0; ch < Channels; ++ch)
            sum[o][ch] = _mm512_fmadd_ps (coefficients, _mm512_maskz_loadu_ps (lanes, samples[o][ch] + g * kGroupTaps),
                                          sum[o][ch]);
    }
}

// Sixteen lanes: a group per register.
template <int Channels, int Outputs>
__attribute__ ((target ("avx512f,avx512vl,avx2,fma"))) inline void renderAvx512 (const PolynomialWindow (&w)[Outputs],
                                                                                 int taps, const float* const* history,
                                                                                 std::uint32_t mask, float* const* outputs,
                                                                                 int i) noexcept
{
    const int fullGroups = taps / kGroupTaps;
    const int rest = taps % kGroupTaps;
    const auto restMask = static_cast<__mmask16> ((1u << rest) - 1u);

    __m512 t[Outputs];
    const float* samples[Outputs][Channels];
    __m512 sum[Outputs][Channels];
#pragma GCC unroll 2
    for (int o = 0; o < Outputs; ++o)
    {
        t[o] = _mm512_set1_ps (w[o].t);
#pragma GCC unroll 2
        for (int ch = 0; ch < Channels; ++ch)
        {
            samples[o][ch] = history[ch] + slotOf (w[o].start, mask);
            sum[o][ch] = _mm512_setzero_ps();
        }
    }

    int g = 0;
    for (; g < fullGroups; ++g)
        accumulateAvx512 (w, t, samples, g, static_cast<__mmask16> (0xffff), sum);
    if (rest > 0)
        accumulateAvx512 (w, t, samples, g, restMask, sum);

#pragma GCC unroll 2
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 2
        for (int ch = 0; ch < Channels; ++ch)
            outputs[ch][i + o] = horizontalSum (sum[o][ch]);
}

// The cursor walk of both vector paths: output samples two at a time, then a last one alone.
// A macro, because the instruction set is an attribute that a template cannot take, and the
// render step must be inlined into a function of its own instruction set: called across that
// boundary once per pair it costs about a tenth of the render.
#define CORVALE_KERNEL_VECTOR_PASS(name, render, isa)                                                                   \
    template <int Channels>                                                                                             \
    __attribute__ ((target (isa))) double name (const float* polynomial, int taps, int lookBehind,                      \
                                                const float* const* history, std::uint32_t mask,                        \
                                                float* const* outputs, int numSamples, double c, double ratio) noexcept \
    {                                                                                                                   \
        int i = 0;                                                                                                      \
        for (; i + 2 <= numSamples; i += 2)                                                                             \
        {                                                                                                               \
            PolynomialWindow w[2];                                                                                      \
            for (auto& window : w)                                                                                      \
            {                                                                                                           \
                window = polynomialWindowAt (polynomial, lookBehind, c);                                                \
                c += ratio;                                                                                             \
            }                                                                                                           \
            render<Channels, 2> (w, taps, history, mask, outputs, i);                                                   \
        }                                                                                                               \
        if (i < numSamples)                                                                                             \
        {                                                                                                               \
            PolynomialWindow w[1] = { polynomialWindowAt (polynomial, lookBehind, c) };                                 \
            c += ratio;                                                                                                 \
            render<Channels, 1> (w, taps, history, mask, outputs, i);                                                   \
        }                                                                                                               \
        return c;                                                                                                       \
    }

// Every pass walks the same cursor path, so each channel sees identical positions.
CORVALE_KERNEL_VECTOR_PASS (interpolateAvx2, renderAvx2, "avx2,fma")
CORVALE_KERNEL_VECTOR_PASS (interpolateAvx512, renderAvx512, "avx512f,avx512vl,avx2,fma")
#undef CORVALE_KERNEL_VECTOR_PASS

template <int Channels>
using Pass = double (*) (const float*, int, int, const float* const*, std::uint32_t, float* const*, int, double,
                         double) noexcept;

double interpolateInPairs (Pass<2> pair, Pass<1> single, const float* polynomial, int taps, int lookBehind,
                           const float* const* history, std::uint32_t mask, float* const* outputs, int numChannels,
                           int numSamples, double cursor, double ratio) noexcept
{
    double end = cursor;
    int ch = 0;
    for (; ch + 2 <= numChannels; ch += 2)
        end = pair (polynomial, taps, lookBehind, history + ch, mask, outputs + ch, numSamples, cursor, ratio);
    if (ch < numChannels)
        end = single (polynomial, taps, lookBehind, history + ch, mask, outputs + ch, numSamples, cursor, ratio);
    return end;
}
#else
const FeasibilityBandlimitedKernel::Path fastestPath = FeasibilityBandlimitedKernel::Path::portable;
#endif
} // namespace

float* FeasibilityBandlimitedKernel::TableAllocator::allocate (std::size_t n)
{
    return static_cast<float*> (::operator new (n * sizeof (float), std::align_val_t { kTableAlignment }));
}

void FeasibilityBandlimitedKernel::TableAllocator::deallocate (float* p, std::size_t) noexcept
{
    ::operator delete (p, std::align_val_t { kTableAlignment });
}

FeasibilityBandlimitedKernel::FeasibilityBandlimitedKernel()
    : table (static_cast<std::size_t> (kPhaseCount) * kMaxTaps, 0.0f),
      polynomial (static_cast<std::size_t> (kPolynomialIntervals) * kPolynomialStride, 0.0f)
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

    // The unnormalised coefficients at fractional position f, and their sum.
    auto unnormalisedAt = [&] (double f, double* c) noexcept {
        double sum = 0.0;
        for (int j = 0; j < tapCount; ++j)
        {
            const double x = j - lookBehind - f;
            const double s = std::abs (x) < 1e-12 ? newCutoff : std::sin (kPi * newCutoff * x) / (kPi * x);
            c[j] = s * window[j];
            sum += c[j];
        }
        return sum;
    };

    double c[kMaxTaps] {};
    for (int p = 0; p < kPhaseCount; ++p)
    {
        float* r = table.data() + static_cast<std::size_t> (p) * kMaxTaps;
        std::fill (r, r + kMaxTaps, 0.0f);
        const double sum = unnormalisedAt (static_cast<double> (p) / kPhaseCount, c);
        for (int j = 0; j < tapCount; ++j)
            r[j] = static_cast<float> (c[j]);

        if (std::abs (sum) > 1e-20)
            for (int j = 0; j < tapCount; ++j)
                r[j] = static_cast<float> (static_cast<double> (r[j]) / sum);
    }

    // Each interval's polynomials pass through the normalised coefficients at the interval's
    // Chebyshev points, which keeps their error below the coefficients' own float rounding.
    constexpr int n = kPolynomialDegree + 1;
    double nodes[n] {};
    for (int i = 0; i < n; ++i)
        nodes[i] = 0.5 - 0.5 * std::cos (kPi * (2 * i + 1) / (2.0 * n));
    const auto fromValues = valuesToCoefficients (nodes);

    std::fill (polynomial.begin(), polynomial.end(), 0.0f);
    double y[n][kMaxTaps] {};
    for (int m = 0; m < kPolynomialIntervals; ++m)
    {
        for (int i = 0; i < n; ++i)
        {
            const double sum = unnormalisedAt ((m + nodes[i]) / kPolynomialIntervals, y[i]);
            if (std::abs (sum) > 1e-20)
                for (int j = 0; j < tapCount; ++j)
                    y[i][j] /= sum;
        }
        float* groups = polynomial.data() + static_cast<std::size_t> (m) * kPolynomialStride;
        for (int j = 0; j < tapCount; ++j)
        {
            float* a = groups + (j / kPolynomialGroupTaps) * n * kPolynomialGroupTaps + j % kPolynomialGroupTaps;
            for (int k = 0; k < n; ++k)
            {
                double coefficient = 0.0;
                for (int i = 0; i < n; ++i)
                    coefficient += fromValues[static_cast<std::size_t> (k)][static_cast<std::size_t> (i)] * y[i][j];
                a[k * kPolynomialGroupTaps] = static_cast<float> (coefficient);
            }
        }
    }

    cutoff = newCutoff;
    built = true;
    ++buildCount;
}

double FeasibilityBandlimitedKernel::dotProduct (const float* coefficients, const float* samples, int taps) noexcept
{
    double acc = 0.0;
    // clang-format 14 would split the OpenMP clause across a line continuation.
    // clang-format off
#pragma omp simd reduction(+ : acc)
    // clang-format on
    for (int k = 0; k < taps; ++k)
        acc += static_cast<double> (coefficients[k]) * static_cast<double> (samples[k]);
    return acc;
}

bool FeasibilityBandlimitedKernel::isAvailable (Path path) noexcept
{
    return path == Path::portable || (path == Path::avx2 && fastestPath != Path::portable) || path == fastestPath;
}

namespace
{
std::atomic<FeasibilityBandlimitedKernel::Path> pathLimit { FeasibilityBandlimitedKernel::Path::avx512 };
}

FeasibilityBandlimitedKernel::Path FeasibilityBandlimitedKernel::getFastestPath() noexcept
{
    return std::min (fastestPath, pathLimit.load (std::memory_order_relaxed));
}

void FeasibilityBandlimitedKernel::limitPaths (Path fastestAllowed) noexcept
{
    pathLimit.store (fastestAllowed, std::memory_order_relaxed);
}

const char* FeasibilityBandlimitedKernel::getPathName (Path path) noexcept
{
    switch (path)
    {
    case Path::avx2:
        return "AVX2/FMA";
    case Path::avx512:
        return "AVX-512";
    case Path::portable:
        break;
    }
    return "portable";
}

double FeasibilityBandlimitedKernel::interpolateWith (Path path, const float* const* history, std::uint32_t mask,
                                                      float* const* outputs, int numChannels, int numSamples,
                                                      double cursor, double ratio) const noexcept
{
    if (numSamples <= 0 || numChannels <= 0)
        return cursor;

    const float* coefficients = table.data();
#if CORVALE_KERNEL_X86
    if (path == Path::avx512 && isAvailable (path))
        return interpolateInPairs (interpolateAvx512<2>, interpolateAvx512<1>, polynomial.data(), tapCount, lookBehind,
                                   history, mask, outputs, numChannels, numSamples, cursor, ratio);
    if (path == Path::avx2 && isAvailable (path))
        return interpolateInPairs (interpolateAvx2<2>, interpolateAvx2<1>, polynomial.data(), tapCount, lookBehind,
                                   history, mask, outputs, numChannels, numSamples, cursor, ratio);
#else
    (void) path;
#endif
    return interpolateScalar (coefficients, tapCount, lookBehind, history, mask, outputs, numChannels, numSamples,
                              cursor, ratio);
}

const char* FeasibilityBandlimitedKernel::getShapeName() const noexcept
{
    return legacyShape ? "Legacy arbitrary-rate 192-tap" : "Near-unity 20-tap";
}

} // namespace corvale
