#include "devices/linux/AlsaCaptureAudioIODevice.h"
#include "devices/linux/AlsaInputDeviceCatalogue.h"

#include "support/TestDevice.h"
#include "support/ToneMeasurement.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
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
        { SND_PCM_FORMAT_S24_LE, { 0x00, 0x00, 0xc0, 0x00 }, -0.5f }, // sign from bit 23
        { SND_PCM_FORMAT_S24_LE, { 0x00, 0x00, 0x40, 0xff }, 0.5f },  // top byte ignored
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

// Keeps the first half second of every delivered channel; written on the capture thread only,
// read after the device stopped.
struct RecordingCallback final : juce::AudioIODeviceCallback
{
    RecordingCallback (int channels, std::size_t frames) : samples ((std::size_t) channels, std::vector<float> (frames)) {}

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const*, int,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        lastNumInputs.store (numInputs);
        const auto start = recorded.load();
        const auto n = std::min ((std::size_t) numSamples, samples[0].size() - start);
        for (std::size_t channel = 0; channel < samples.size() && channel < (std::size_t) numInputs; ++channel)
            std::copy (inputs[channel], inputs[channel] + n, samples[channel].begin() + (std::ptrdiff_t) start);
        recorded.store (start + n);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    bool isFull() const { return recorded.load() == samples[0].size(); }

    // Records from the started device until full or the limit passes, then closes it.
    bool recordFrom (juce::AudioIODevice& device, std::chrono::seconds limit)
    {
        device.start (this);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (! isFull() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        device.close();
        return isFull();
    }

    std::vector<std::vector<float>> samples;
    std::atomic<std::size_t> recorded { 0 };
    std::atomic<int> lastNumInputs { 0 };
};

// The card started as the options say, and its description as the catalogue probes it.
class AlsaCaptureOnTestTone : public testing::Test
{
protected:
    void SetUp() override { startCard ({}); }

    void startCard (const test::TestDevice::Options& options)
    {
        ASSERT_TRUE (testDevice.start (options)) << testDevice.getLastError();
        bool busy = false;
        auto probed = detail::AlsaInputDeviceCatalogue::probe (test::TestDevice::uid, test::TestDevice::description, busy);
        ASSERT_TRUE (probed.has_value()) << options.format << " " << options.access;
        record = probed->record;
    }

    test::TestDevice testDevice;
    CoreAudioInputDeviceRecord record;
};

// Every sample format, access mode, channel count, rate and period size that real interfaces
// offer, on a card that offers only that one: each channel arrives as its own tone at its level
// and pitch, through the channel selection, the de-interleaving and the sample conversion.
TEST_F (AlsaCaptureOnTestTone, EachFormatAndAccessModeCarriesEveryChannelsToneAtItsLevelAndPitch)
{
    struct Case
    {
        const char* format;
        const char* access;
        int channels, rate, period;
    };
    const Case cases[] = {
        { "FLOAT_LE", "interleaved", 2, 48000, 128 },
        { "FLOAT_LE", "noninterleaved", 8, 96000, 256 },
        { "S32_LE", "interleaved", 1, 44100, 32 },
        { "S32_LE", "noninterleaved", 4, 88200, 512 },
        { "S24_LE", "interleaved", 6, 48000, 64 },
        { "S24_LE", "noninterleaved", 2, 44100, 1024 },
        { "S24_3LE", "interleaved", 8, 88200, 4096 },
        { "S24_3LE", "noninterleaved", 3, 96000, 128 },
        { "S16_LE", "interleaved", 2, 96000, 2048 },
        { "S16_LE", "noninterleaved", 5, 44100, 256 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.format << " " << c.access << ", " << c.channels << " channels at "
                                         << c.rate << " Hz, period " << c.period);
        test::TestDevice::Options options;
        options.format = c.format;
        options.access = c.access;
        options.channels = c.channels;
        options.sampleRateHz = c.rate;
        options.periodFrames = c.period;
        startCard (options);
        if (HasFatalFailure())
            return;
        EXPECT_EQ (record.inputChannelCount, c.channels);
        EXPECT_EQ (record.availableSampleRates, std::vector<double> { (double) c.rate });
        EXPECT_EQ (record.availableBufferSizes, std::vector<std::int32_t> { c.period });

        const auto all = juce::BigInteger().setRange (0, c.channels, true);
        detail::AlsaCaptureAudioIODevice capture (record, test::TestDevice::description);
        ASSERT_EQ (capture.open (all, {}, c.rate, c.period), "");
        EXPECT_EQ (capture.getActiveInputChannels(), all);
        EXPECT_EQ (capture.getCurrentBufferSizeSamples(), c.period);

        RecordingCallback recording (c.channels, (std::size_t) c.rate / 2);
        ASSERT_TRUE (recording.recordFrom (capture, std::chrono::seconds (5)));
        EXPECT_EQ (recording.lastNumInputs.load(), c.channels);

        // Past a settling tenth of a second: the RMS of a sine is its amplitude over sqrt 2.
        const auto settled = (std::size_t) c.rate / 10;
        for (int channel = 0; channel < c.channels; ++channel)
        {
            SCOPED_TRACE (testing::Message() << "channel " << channel);
            const auto& samples = recording.samples[(std::size_t) channel];
            const auto tone = test::TestDevice::toneFrequencyHz (channel);
            const std::vector<float> tail (samples.begin() + (std::ptrdiff_t) settled, samples.end());
            EXPECT_NEAR (test::sineAmplitudeFromRms (tail) / std::sqrt (2.0), test::TestDevice::toneAmplitude / std::sqrt (2.0), 0.005);
            EXPECT_NEAR (test::measureFrequency (tail, c.rate) / tone, 1.0, 1.0e-3);
        }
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
                std::this_thread::sleep_for (std::chrono::milliseconds (100)); // the buffer holds 50 ms
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        std::atomic<int> blocks { 0 };
    } stalling;

    detail::AlsaCaptureAudioIODevice capture (record, test::TestDevice::description);
    ASSERT_EQ (capture.open (juce::BigInteger (0b11), {}, 48000.0, 128), "");
    EXPECT_EQ (capture.getInputLatencyInSamples(), 0); // the buffered periods are in the stamps
    capture.start (&stalling);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (stalling.blocks.load() < 400 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    EXPECT_GE (stalling.blocks.load(), 400);
    EXPECT_GE (capture.getXRunCount(), 1);
    EXPECT_TRUE (capture.isPlaying());
    capture.close();
}

// A capture thread that the machine holds up (a busy machine without real-time scheduling
// wakes it tens of milliseconds late) finds its frames waiting, as the card's own buffer keeps
// them: no overrun, and every frame arrives. The card here wakes its reader up to 20 ms after
// each period; a buffer of four 128-frame periods (10.7 ms) overran at the first such wake.
TEST_F (AlsaCaptureOnTestTone, ACaptureThreadHeldUpForTensOfMillisecondsLosesNothing)
{
    test::TestDevice::Options late;
    late.wakeJitterMicroseconds = 20000;
    startCard (late);
    ASSERT_FALSE (HasFatalFailure());

    detail::AlsaCaptureAudioIODevice capture (record, test::TestDevice::description);
    ASSERT_EQ (capture.open (juce::BigInteger (0b11), {}, 48000.0, 128), "");
    RecordingCallback recording (2, 48000 * 2);
    ASSERT_TRUE (recording.recordFrom (capture, std::chrono::seconds (6)));
    EXPECT_EQ (capture.getXRunCount(), 0);
    EXPECT_EQ (testDevice.getOverrunCount(), 0u);
}

} // namespace
} // namespace corvale
