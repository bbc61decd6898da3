#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvale
{

// A polyphase windowed-sinc table with 8192 fractional phases. Built on the message thread
// when a stream is prepared; read on the host's real-time thread. The bridge keeps one per
// ring bank so the table being read is never the one being rebuilt.
//
// Rows are contiguous and padded to kMaxTaps floats, so an interpolation reads one row and
// one run of consecutive history frames: the inner loop is a plain dot product.
class FeasibilityBandlimitedKernel
{
public:
    static constexpr int kPhaseCount = 8192;
    static constexpr int kMaxTaps = 192;

    // The vector paths' form of the table: over each of kPolynomialIntervals intervals of the
    // fractional position, each tap's coefficient as a polynomial of kPolynomialDegree in the
    // position within the interval. Evaluated at the same rounded phase as the table's row, it
    // gives the row's coefficients to within their own float rounding, from 30 KiB that stay in
    // the core's first-level cache, where the table (6 MiB, a row from another part of it for
    // every output sample) streams from memory. Per interval: groups of kPolynomialGroupTaps
    // taps, each group the taps' coefficients of t^0, t^1, ... in turn.
    static constexpr int kPolynomialIntervals = 8;
    static constexpr int kPolynomialDegree = 4;
    static constexpr int kPolynomialGroupTaps = 16;
    static constexpr int kPolynomialStride = (kPolynomialDegree + 1) * kMaxTaps;

    // Both tables start on a cache line, and so do the polynomial table's groups: its vector
    // loads never straddle two lines.
    static constexpr std::size_t kTableAlignment = 64;
    struct TableAllocator
    {
        using value_type = float;
        template <typename U>
        struct rebind
        {
            using other = TableAllocator;
        };
        float* allocate (std::size_t n);
        void deallocate (float* p, std::size_t n) noexcept;
        bool operator== (const TableAllocator&) const noexcept { return true; }
        bool operator!= (const TableAllocator&) const noexcept { return false; }
    };

    FeasibilityBandlimitedKernel();

    // ratio = device rate / host rate. Rebuilds the table unless it already matches.
    // Message thread only, on a kernel that no real-time thread is reading.
    void configure (double ratio);

    // Coefficients for the fractional position `fraction` in [0, 1): the row of the nearest
    // lower phase. Real-time safe.
    const float* rowForFraction (double fraction) const noexcept
    {
        return table.data() + static_cast<std::size_t> (phaseForFraction (fraction)) * kMaxTaps;
    }

    static int phaseForFraction (double fraction) noexcept
    {
        const auto p = static_cast<int> (fraction * kPhaseCount);
        return p < 0 ? 0 : (p >= kPhaseCount ? kPhaseCount - 1 : p);
    }

    const float* row (int phase) const noexcept { return table.data() + static_cast<std::size_t> (phase) * kMaxTaps; }

    // One output sample: the double-precision sum of taps coefficient x sample products.
    // `samples` points at the frame `lookBehind` before the interpolated position.
    static double dotProduct (const float* coefficients, const float* samples, int taps) noexcept;

    // The ways interpolate can run. Every processor has the portable one, which sums the
    // table's products in double. The vector ones need x86-64 with AVX2 and FMA, or with
    // AVX-512F/VL: they take each coefficient from the polynomial table and sum in float, and
    // differ from the portable path by about 1e-7 of full scale, far below the kernel's own
    // error (rounding the position to one of kPhaseCount phases).
    enum class Path
    {
        portable,
        avx2,
        avx512
    };

    static bool isAvailable (Path path) noexcept;
    // The fastest path this processor has, chosen once when the program loads, or the limit
    // below if that is lower.
    static Path getFastestPath() noexcept;
    // Keeps interpolate to `fastestAllowed` and slower paths, so that a benchmark can measure
    // on this processor what one without the faster paths would cost. Not for the product;
    // takes effect from the next block.
    static void limitPaths (Path fastestAllowed) noexcept;
    static const char* getPathName (Path path) noexcept;

    // Interpolates numSamples output samples for each of numChannels channels, starting at
    // the fractional frame position `cursor` and stepping by `ratio` (added sample after
    // sample); returns the cursor after the last sample. history[c] is a planar ring of
    // mask + 1 frames followed by a mirror of its first kMaxTaps frames, so every window is
    // contiguous. Every window must start at a frame >= 0. Real-time safe; runs the fastest
    // path the processor has.
    double interpolate (const float* const* history, std::uint32_t mask, float* const* outputs, int numChannels,
                        int numSamples, double cursor, double ratio) const noexcept
    {
        return interpolateWith (getFastestPath(), history, mask, outputs, numChannels, numSamples, cursor, ratio);
    }

    // interpolate on a given path (the portable one where the processor lacks it), so that
    // tests and benchmarks can reach every path this processor has. Real-time safe.
    double interpolateWith (Path path, const float* const* history, std::uint32_t mask, float* const* outputs,
                            int numChannels, int numSamples, double cursor, double ratio) const noexcept;

    // How the report names the two shapes.
    const char* getShapeName() const noexcept;

    int getTapCount() const noexcept { return tapCount; }
    int getLookBehind() const noexcept { return lookBehind; }
    int getLookAhead() const noexcept { return lookAhead; }
    bool isLegacyShape() const noexcept { return legacyShape; }
    bool isBuilt() const noexcept { return built; }
    double getCutoff() const noexcept { return cutoff; }
    // How many times configure has built the table: a configure that finds it already
    // matching builds nothing.
    int getBuildCount() const noexcept { return buildCount; }

    // Modified Bessel function of the first kind, order 0, by its power series.
    static double besselI0 (double x) noexcept;

private:
    // Allocated whole at construction (zeros until built), so every row can be read at once.
    std::vector<float, TableAllocator> table;
    std::vector<float, TableAllocator> polynomial;
    std::int32_t tapCount = kMaxTaps;
    std::int32_t lookBehind = 95;
    std::int32_t lookAhead = 96;
    bool legacyShape = true;
    bool built = false;
    double cutoff = 0.0;
    int buildCount = 0;
};

} // namespace corvale
