#include "CardSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvale::card
{

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

// Full scale of a signed integer of the given bits, clipped and rounded to nearest.
std::int32_t quantise (float value, int bits) noexcept
{
    const double fullScale = std::ldexp (1.0, bits - 1);
    const double scaled = std::round ((double) value * fullScale);
    return (std::int32_t) std::clamp (scaled, -fullScale, fullScale - 1.0);
}

// The integer formats: significant bits, and the bytes each sample takes. S24 in four bytes keeps
// its 24 bits in the low three, sign-extended into the top one.
struct IntegerLayout
{
    snd_pcm_format_t format;
    int bits, bytes;
};
constexpr IntegerLayout integerLayouts[] = { { SND_PCM_FORMAT_S32_LE, 32, 4 },
                                             { SND_PCM_FORMAT_S24_LE, 24, 4 },
                                             { SND_PCM_FORMAT_S24_3LE, 24, 3 },
                                             { SND_PCM_FORMAT_S16_LE, 16, 2 } };

const IntegerLayout* findIntegerLayout (snd_pcm_format_t format) noexcept
{
    for (const auto& layout : integerLayouts)
        if (layout.format == format)
            return &layout;
    return nullptr;
}

void storeLittleEndian (std::uint32_t value, int bytes, unsigned char* destination) noexcept
{
    for (int i = 0; i < bytes; ++i)
        destination[i] = (unsigned char) (value >> (8 * i));
}
} // namespace

float CardSignal::sampleAt (int channel, std::uint64_t frameIndex) const noexcept
{
    if (settings.impulses)
        return isImpulse (frameIndex) ? (float) settings.amplitude : 0.0f;

    // The phase from the exact integer product, so that it never accumulates rounding.
    const auto frequency = settings.toneHz[(std::size_t) channel % settings.toneHz.size()];
    const auto phase = (frameIndex % settings.rateHz) * frequency % settings.rateHz;
    return (float) (settings.amplitude * std::sin (twoPi * (double) phase / (double) settings.rateHz));
}

bool CardSignal::isSupported (snd_pcm_format_t format) noexcept
{
    return format == SND_PCM_FORMAT_FLOAT_LE || findIntegerLayout (format) != nullptr;
}

void CardSignal::encode (float value, snd_pcm_format_t format, unsigned char* destination) noexcept
{
    if (format == SND_PCM_FORMAT_FLOAT_LE)
        std::memcpy (destination, &value, sizeof (value));
    else if (const auto* layout = findIntegerLayout (format))
        storeLittleEndian ((std::uint32_t) quantise (value, layout->bits), layout->bytes, destination);
}

} // namespace corvale::card
