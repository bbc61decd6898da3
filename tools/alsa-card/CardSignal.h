#pragma once

#include <alsa/asoundlib.h>

#include <array>
#include <cstdint>

namespace corvale::card
{

// What the card's converter hears: a tone per channel (440 Hz on channel 0, 1000 Hz on
// channel 1, others above), or an impulse every impulseInterval frames on every channel. Both
// are functions of the frame index alone, so the signal is phase continuous however the frames
// are read, and a test can predict every sample.
struct CardSignalSettings
{
    static constexpr int maximumChannels = 8;

    unsigned int rateHz = 48000;
    int channels = 2;
    double amplitude = 0.5; // -6 dBFS
    bool impulses = false;
    std::uint64_t impulseInterval = 24000;
    std::array<unsigned int, maximumChannels> toneHz { 440, 1000, 1500, 2500, 3500, 5000, 7000, 9000 };
};

class CardSignal
{
public:
    explicit CardSignal (const CardSignalSettings& settings) : settings (settings) {}

    float sampleAt (int channel, std::uint64_t frameIndex) const noexcept;

    bool isImpulse (std::uint64_t frameIndex) const noexcept
    {
        return settings.impulses && frameIndex % settings.impulseInterval == 0;
    }

    // One sample in an ALSA format: float, S32, S24 in 4 bytes, S24 packed in 3, S16 (all
    // little-endian), rounded and clipped as a converter's output would be.
    static void encode (float value, snd_pcm_format_t format, unsigned char* destination) noexcept;

    static bool isSupported (snd_pcm_format_t format) noexcept;

private:
    CardSignalSettings settings;
};

} // namespace corvale::card
