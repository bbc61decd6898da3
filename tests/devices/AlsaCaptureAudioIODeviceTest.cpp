#include "devices/linux/AlsaCaptureAudioIODevice.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <array>

namespace corvale
{
namespace
{

// The extremes of each integer format, where sign handling and scaling go wrong first.
TEST (AlsaCaptureAudioIODeviceTest, DecodesEachSampleFormatToTheUnitRange)
{
    struct Case
    {
        snd_pcm_format_t format;
        std::array<unsigned char, 4> bytes;
        float expected;
    };
    const Case cases[] = {
        { SND_PCM_FORMAT_S16_LE, { 0x00, 0x80 }, -1.0f },
        { SND_PCM_FORMAT_S16_LE, { 0xff, 0x7f }, 32767.0f / 32768.0f },
        { SND_PCM_FORMAT_S16_LE, { 0x00, 0x40 }, 0.5f },
        { SND_PCM_FORMAT_S24_3LE, { 0x00, 0x00, 0x80 }, -1.0f },
        { SND_PCM_FORMAT_S24_3LE, { 0x00, 0x00, 0x40 }, 0.5f },
        { SND_PCM_FORMAT_S24_3LE, { 0xff, 0xff, 0xff }, -1.0f / 8388608.0f },
        { SND_PCM_FORMAT_S24_LE, { 0x00, 0x00, 0xc0, 0x00 }, -0.5f },    // sign from bit 23
        { SND_PCM_FORMAT_S24_LE, { 0x00, 0x00, 0x40, 0xff }, 0.5f },     // top byte ignored
        { SND_PCM_FORMAT_S32_LE, { 0x00, 0x00, 0x00, 0x80 }, -1.0f },
        { SND_PCM_FORMAT_S32_LE, { 0x00, 0x00, 0x00, 0x40 }, 0.5f },
        { SND_PCM_FORMAT_FLOAT_LE, { 0x00, 0x00, 0x00, 0x3f }, 0.5f },
        { SND_PCM_FORMAT_FLOAT_LE, { 0x00, 0x00, 0x80, 0xbf }, -1.0f },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (detail::AlsaCaptureAudioIODevice::decodeSample (c.bytes.data(), (int) c.format), c.expected)
            << snd_pcm_format_name (c.format) << " " << (int) c.bytes[0] << " " << (int) c.bytes[1] << " "
            << (int) c.bytes[2] << " " << (int) c.bytes[3];
}

} // namespace
} // namespace corvale
