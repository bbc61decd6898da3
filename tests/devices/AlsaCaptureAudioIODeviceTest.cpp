#include "devices/linux/AlsaCaptureAudioIODevice.h"
#include "devices/linux/AlsaInputDeviceCatalogue.h"

#include "support/TestDevice.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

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

// Keeps the first second of one delivered channel; written on the capture thread only,
// read after the device stopped.
struct RecordingCallback final : juce::AudioIODeviceCallback
{
    RecordingCallback() : samples (48000, 0.0f) {}

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const*, int,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        lastNumInputs.store (numInputs);
        const auto start = recorded.load();
        const auto n = std::min ((std::size_t) numSamples, samples.size() - start);
        std::copy (inputs[0], inputs[0] + n, samples.begin() + (std::ptrdiff_t) start);
        recorded.store (start + n);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::vector<float> samples;
    std::atomic<std::size_t> recorded { 0 };
    std::atomic<int> lastNumInputs { 0 };
};

// The tone device running, and its description as the catalogue probes it.
class AlsaCaptureOnTestTone : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (testDevice.start (48000, 128)) << testDevice.getLastError();
        bool busy = false;
        auto probed = detail::AlsaInputDeviceCatalogue::probe (test::TestDevice::uid, test::TestDevice::description, busy);
        ASSERT_TRUE (probed.has_value());
        record = probed->record;
    }

    test::TestDevice testDevice;
    CoreAudioInputDeviceRecord record;
};

// Each channel of the test tone, read with either access mode, arrives as its own sine: the
// channel selection, the de-interleaving and the sample conversion on real device data.
TEST_F (AlsaCaptureOnTestTone, DeliversTheSelectedChannelsToneWithEitherAccessMode)
{
    for (const bool nonInterleaved : { false, true })
        for (const int channel : { 0, 1 })
        {
            SCOPED_TRACE (testing::Message() << "non-interleaved " << nonInterleaved << ", channel " << channel);
            detail::AlsaCaptureAudioIODevice capture (record, test::TestDevice::description, nonInterleaved);
            ASSERT_EQ (capture.open (juce::BigInteger().setBit (channel), {}, 48000.0, 256), "");
            EXPECT_EQ (capture.getActiveInputChannels(), juce::BigInteger().setBit (channel));
            EXPECT_EQ (capture.getCurrentBufferSizeSamples(), 256);

            RecordingCallback recording;
            capture.start (&recording);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
            while (recording.recorded.load() < recording.samples.size() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            capture.close();
            ASSERT_EQ (recording.recorded.load(), recording.samples.size());
            EXPECT_EQ (recording.lastNumInputs.load(), 1);

            // Level and pitch of the second half (past any start-up silence).
            double sumSquares = 0.0;
            int upwardCrossings = 0;
            for (std::size_t i = 24000; i < 48000; ++i)
            {
                sumSquares += (double) recording.samples[i] * recording.samples[i];
                if (recording.samples[i - 1] < 0.0f && recording.samples[i] >= 0.0f)
                    ++upwardCrossings;
            }
            EXPECT_NEAR (std::sqrt (sumSquares / 24000.0), test::TestDevice::toneAmplitude / std::sqrt (2.0), 0.02);
            EXPECT_NEAR (upwardCrossings * 2.0, test::TestDevice::toneFrequenciesHz[channel], 6.0);
        }
}

// A callback that holds the capture thread for longer than the device's whole buffer: the
// overrun is counted and capture goes on.
TEST_F (AlsaCaptureOnTestTone, AnOverrunIsCountedAndCaptureGoesOn)
{
    struct StallingCallback final : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            if (blocks.fetch_add (1) == 50)
                std::this_thread::sleep_for (std::chrono::milliseconds (100)); // the buffer holds about 11 ms
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        std::atomic<int> blocks { 0 };
    } stalling;

    detail::AlsaCaptureAudioIODevice capture (record, test::TestDevice::description);
    ASSERT_EQ (capture.open (juce::BigInteger (0b11), {}, 48000.0, 128), "");
    EXPECT_EQ (capture.getInputLatencyInSamples(), 3 * 128); // four periods
    capture.start (&stalling);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (stalling.blocks.load() < 400 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    EXPECT_GE (stalling.blocks.load(), 400);
    EXPECT_GE (capture.getXRunCount(), 1);
    EXPECT_TRUE (capture.isPlaying());
    capture.close();
}

} // namespace
} // namespace corvale
