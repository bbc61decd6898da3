#pragma once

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

    // Interpolates numSamples output samples for each of numChannels channels, starting at
    // the fractional frame position `cursor` and stepping by `ratio` (added sample after
    // sample); returns the cursor after the last sample. history[c] is a planar ring of
    // mask + 1 frames followed by a mirror of its first kMaxTaps frames, so every window is
    // contiguous. Every window must start at a frame >= 0. Sums are accumulated in double.
    // Real-time safe; uses AVX2/FMA where the processor has it.
    double interpolate (const float* const* history, std::uint32_t mask, float* const* outputs, int numChannels,
                        int numSamples, double cursor, double ratio) const noexcept;

    // How the report names the two shapes.
    const char* getShapeName() const noexcept;

    std::vector<float> table;
    std::int32_t tapCount = kMaxTaps;
    std::int32_t lookBehind = 95;
    std::int32_t lookAhead = 96;
    bool legacyShape = true;
    bool built = false;
    double cutoff = 0.0;

    // Modified Bessel function of the first kind, order 0, by its power series.
    static double besselI0 (double x) noexcept;
};

} // namespace corvale
