// The test device itself, read through plain libasound as any application reads a sound card:
// its clock against CLOCK_MONOTONIC, what a late reader finds, and its faults as a reader sees
// them. Everything else tests the product against this card, so its own behaviour is pinned here.

#include "support/TestDevice.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <poll.h>
#include <thread>
#include <time.h>
#include <vector>

namespace corvale
{
namespace
{
using namespace std::chrono_literals;

std::int64_t monotonicNs()
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return (std::int64_t) now.tv_sec * 1000000000 + now.tv_nsec;
}

// The card's tone on a channel at a frame index, as its converter produces it.
float expectedTone (int channel, std::uint64_t frame, unsigned int rate)
{
    const auto frequency = (std::uint64_t) test::TestDevice::toneFrequencyHz (channel);
    const auto phase = (frame % rate) * frequency % rate;
    return (float) (test::TestDevice::toneAmplitude * std::sin (6.283185307179586 * (double) phase / rate));
}

// The card read as float, two interleaved channels, by a reader that takes every frame there is.
class VirtualSoundCardTest : public testing::Test
{
protected:
    void TearDown() override
    {
        if (pcm != nullptr)
            snd_pcm_close (pcm);
        device.stop();
    }

    // A card with the given skew, open with a buffer of the given number of periods.
    void open (double skewPpm, unsigned int periods, int period = 128, int wakeJitterMicroseconds = 0)
    {
        test::TestDevice::Options options;
        options.skewPpm = skewPpm;
        options.wakeJitterMicroseconds = wakeJitterMicroseconds;
        options.periodFrames = period;
        ASSERT_TRUE (device.start (options)) << device.getLastError();
        ASSERT_EQ (snd_pcm_open (&pcm, test::TestDevice::uid, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);

        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca (&hw);
        ASSERT_GE (snd_pcm_hw_params_any (pcm, hw), 0);
        ASSERT_EQ (snd_pcm_hw_params_set_access (pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
        ASSERT_EQ (snd_pcm_hw_params_set_format (pcm, hw, SND_PCM_FORMAT_FLOAT_LE), 0);
        ASSERT_EQ (snd_pcm_hw_params_set_channels (pcm, hw, 2), 0);
        ASSERT_EQ (snd_pcm_hw_params_set_rate (pcm, hw, rate, 0), 0);
        ASSERT_EQ (snd_pcm_hw_params_set_period_size (pcm, hw, (snd_pcm_uframes_t) period, 0), 0);
        ASSERT_EQ (snd_pcm_hw_params_set_periods (pcm, hw, periods, 0), 0);
        ASSERT_EQ (snd_pcm_hw_params (pcm, hw), 0);
        bufferFrames = (std::int64_t) period * periods;
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca (&sw);
        ASSERT_EQ (snd_pcm_sw_params_current (pcm, sw), 0);
        ASSERT_EQ (snd_pcm_sw_params_set_tstamp_type (pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC), 0);
        ASSERT_EQ (snd_pcm_sw_params (pcm, sw), 0);
        ASSERT_EQ (snd_pcm_poll_descriptors (pcm, &descriptor, 1), 1);
        ASSERT_EQ (snd_pcm_start (pcm), 0);
    }

    // Waits for the card's next wake-up: 1 when it says frames are ready, 0 when not, or the
    // error it reports.
    int waitForFrames()
    {
        ::poll (&descriptor, 1, 1000);
        unsigned short events = 0;
        const auto error = snd_pcm_poll_descriptors_revents (pcm, &descriptor, 1, &events);
        return error < 0 ? error : (events & POLLIN) != 0 ? 1
                                                          : 0;
    }

    // Reads everything waiting into the recording; returns the first error, or zero.
    long readAll()
    {
        float block[2 * 1024];
        for (;;)
        {
            const auto got = snd_pcm_readi (pcm, block, 1024);
            if (got == -EAGAIN)
                return 0;
            if (got < 0)
                return got;
            recording.insert (recording.end(), block, block + 2 * got);
        }
    }

    // Where the recording stops following the tone and picks it up again further on: the frames
    // skipped at each place, modulo 1200 (the two tones' common period at 48 kHz). A recording
    // that is not the tone at all ends with a zero.
    std::vector<std::uint64_t> toneSkips() const
    {
        constexpr std::uint64_t commonPeriod = 1200;
        const auto frames = recording.size() / 2;
        const auto matches = [this] (std::size_t frame, std::uint64_t offset) {
            for (int channel = 0; channel < 2; ++channel)
                if (std::abs (recording[2 * frame + (std::size_t) channel] - expectedTone (channel, frame + offset, rate)) > 1.0e-6f)
                    return false;
            return true;
        };
        // Four frames in a row: one frame of two tones may match by chance.
        const auto resumes = [&] (std::size_t frame, std::uint64_t offset) {
            for (auto i = frame; i < std::min (frames, frame + 4); ++i)
                if (! matches (i, offset))
                    return false;
            return true;
        };

        std::vector<std::uint64_t> skips;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < frames; ++i)
        {
            if (matches (i, offset))
                continue;
            std::uint64_t skip = 1;
            while (skip < commonPeriod && ! resumes (i, offset + skip))
                ++skip;
            skips.push_back (skip % commonPeriod);
            if (skip == commonPeriod)
                break;
            offset += skip;
        }
        return skips;
    }

    static constexpr unsigned int rate = 48000;
    test::TestDevice device;
    snd_pcm_t* pcm = nullptr;
    pollfd descriptor {};
    std::int64_t bufferFrames = 0;
    std::vector<float> recording; // interleaved
};

// Over a long run the frames delivered are the configured rate x (1 + skew), to a part per
// million, at each skew, however late the wake-ups come: the slope of frames against monotonic
// time, fitted over thousands of points (the frames read plus those waiting, against the time
// the card counted them).
TEST_F (VirtualSoundCardTest, DeliversTheConfiguredRateToAPartPerMillionAtEachSkew)
{
    struct Case
    {
        double skewPpm;
        int wakeJitterMicroseconds;
        bool commanded; // the crystal drifts to the skew while streaming, from a nominal start
    };
    for (const auto [skewPpm, jitter, commanded] :
         { Case { -500.0, 0, false }, Case { -104.0, 0, false }, Case { 0.0, 0, false }, Case { 104.0, 0, false },
           Case { 104.0, 2000, false }, Case { 1000.0, 0, false }, Case { 250.0, 0, true } })
    {
        SCOPED_TRACE (testing::Message() << "skew " << skewPpm << " ppm" << (commanded ? " by command" : "")
                                         << ", wake-ups up to " << jitter << " us late");
        // 0.7 s of buffer: a loaded machine's late wake-ups lose nothing.
        open (commanded ? 0.0 : skewPpm, 32, 1024, jitter);
        if (commanded)
            device.setSkewPpm (skewPpm);
        if (HasFatalFailure())
            return;

        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca (&status);
        double sumT = 0.0, sumF = 0.0, sumTT = 0.0, sumTF = 0.0;
        int points = 0;
        const auto start = monotonicNs();
        std::uint64_t read = 0;
        while (monotonicNs() - start < 3'000'000'000)
        {
            // A point every millisecond or so, on top of the card's own wake-ups: the frame count
            // is whole frames, and only many points average its rounding away.
            ::poll (&descriptor, 1, 1);
            unsigned short events = 0;
            ASSERT_EQ (snd_pcm_poll_descriptors_revents (pcm, &descriptor, 1, &events), 0);
            ASSERT_EQ (readAll(), 0);
            read += recording.size() / 2;
            // The frames there are and the monotonic time the status was taken, right after the
            // card read its clock; a point where this thread was held up in the call is dropped.
            const auto before = monotonicNs();
            ASSERT_EQ (snd_pcm_status (pcm, status), 0);
            const auto after = monotonicNs();
            recording.clear();
            if (after - before > 20'000)
                continue;
            snd_htimestamp_t stamp {};
            snd_pcm_status_get_htstamp (status, &stamp);
            const double t =
                (double) ((std::int64_t) stamp.tv_sec * 1000000000 + stamp.tv_nsec - start) * 1.0e-9;
            const double frames = (double) (read + snd_pcm_status_get_avail (status));
            sumT += t;
            sumF += frames;
            sumTT += t * t;
            sumTF += t * frames;
            ++points;
        }
        const double slope = (points * sumTF - sumT * sumF) / (points * sumTT - sumT * sumT);
        const double expected = rate * (1.0 + skewPpm * 1.0e-6);
        std::cout << "[ measured ] skew " << skewPpm << " ppm" << (commanded ? " by command" : "")
                  << ", jitter " << jitter << " us: " << slope << " frames/s over " << points << " points, "
                  << (slope / expected - 1.0) * 1.0e6 << " ppm off\n";
        EXPECT_NEAR ((slope / expected - 1.0) * 1.0e6, 0.0, 1.0);
        EXPECT_EQ (device.getOverrunCount(), 0u);

        snd_pcm_close (pcm);
        pcm = nullptr;
    }
}

// A late reader finds its frames waiting, as on hardware, and only a full buffer loses any:
// a reader that sleeps half the buffer gets every frame of the tone in order; one that sleeps
// past it gets an overrun, reported as a driver reports it, and carries on after preparing.
TEST_F (VirtualSoundCardTest, ALateReaderLosesNothingUntilTheBufferIsFullThenGetsAnOverrun)
{
    open (0.0, 32, 1024); // 0.7 s of buffer: the machine's own hiccups stay well inside half of it
    ASSERT_FALSE (HasFatalFailure());
    const auto bufferDuration = std::chrono::nanoseconds (bufferFrames * 1'000'000'000 / rate);

    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ (readAll(), 0) << i;
        std::this_thread::sleep_for (bufferDuration / 2);
    }
    ASSERT_EQ (readAll(), 0);
    EXPECT_GE (recording.size() / 2, (std::size_t) (2 * bufferFrames)); // four half buffers, and more
    EXPECT_EQ (toneSkips(), std::vector<std::uint64_t> {});
    EXPECT_EQ (device.getOverrunCount(), 0u);

    std::this_thread::sleep_for (bufferDuration * 3 / 2);
    EXPECT_EQ (snd_pcm_avail_update (pcm), -EPIPE);
    EXPECT_EQ (snd_pcm_state (pcm), SND_PCM_STATE_XRUN);
    EXPECT_EQ (readAll(), -EPIPE);
    EXPECT_EQ (device.getOverrunCount(), 1u);

    ASSERT_EQ (snd_pcm_prepare (pcm), 0);
    ASSERT_EQ (snd_pcm_start (pcm), 0);
    recording.clear();
    for (int i = 0; i < 10; ++i)
    {
        if (waitForFrames() > 0)
        {
            ASSERT_EQ (readAll(), 0);
        }
    }
    EXPECT_GT (recording.size(), 0u);
    EXPECT_EQ (toneSkips(), std::vector<std::uint64_t> {}); // a new stream: the count starts again
}

// Each fault as a reader sees it: stalls and lost frames shape the stream (owed frames arrive
// late but all there; lost ones never arrive, and the tone skips by as many), an unplugged card
// fails every call with -ENODEV and cannot be opened, an I/O error fails the reads.
TEST_F (VirtualSoundCardTest, FaultsReachTheReaderAsTheyWouldFromHardware)
{
    struct Case
    {
        const char* name;
        void (*fault) (test::TestDevice&);
        long error; // what waiting or reading gives after the fault
        std::vector<std::uint64_t> skips;
    };
    const Case cases[] = {
        { "stall, frames owed", [] (test::TestDevice& d) { d.stall (30, true); }, 0, {} },
        { "stall, frames lost", [] (test::TestDevice& d) { d.stall (30, false); }, 0, { 1440 % 1200 } },
        { "burst of lost frames", [] (test::TestDevice& d) { d.loseFrames (1000); }, 0, { 1000 } },
        { "unplugged", [] (test::TestDevice& d) { d.unplug(); }, -ENODEV, {} },
        { "I/O error", [] (test::TestDevice& d) { d.failWithIoError(); }, -EIO, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        open (0.0, 32, 512); // 0.3 s of buffer: no overrun but the ones a fault makes
        ASSERT_FALSE (HasFatalFailure());
        for (int i = 0; i < 10; ++i)
        {
            if (waitForFrames() > 0)
            {
                ASSERT_EQ (readAll(), 0);
            }
        }

        c.fault (device);
        long error = 0;
        for (int i = 0; i < 60 && error == 0; ++i)
        {
            error = waitForFrames();
            if (error >= 0)
                error = readAll();
        }
        EXPECT_EQ (error, c.error);

        if (c.error == 0)
        {
            EXPECT_EQ (device.getOverrunCount(), 0u);
            // A stall's frames are its duration's, give or take the frame it began or ended in.
            const auto skips = toneSkips();
            ASSERT_EQ (skips.size(), c.skips.size());
            for (std::size_t i = 0; i < skips.size(); ++i)
                EXPECT_NEAR ((double) skips[i], (double) c.skips[i], 1.0);
        }
        if (c.error == -ENODEV)
        {
            EXPECT_EQ (snd_pcm_state (pcm), SND_PCM_STATE_DISCONNECTED);
            EXPECT_EQ (snd_pcm_prepare (pcm), -ENODEV);
            snd_pcm_t* again = nullptr;
            EXPECT_EQ (snd_pcm_open (&again, test::TestDevice::uid, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK),
                       -ENODEV);
        }
        snd_pcm_close (pcm);
        pcm = nullptr;
        recording.clear();
    }
}

// A card that admits one opener refuses the next with -EBUSY while the first holds it.
TEST_F (VirtualSoundCardTest, AnOccupiedCardRefusesOtherOpenersWithBusy)
{
    ASSERT_TRUE (device.start (48000, 128)) << device.getLastError();
    ASSERT_TRUE (device.occupy());
    EXPECT_EQ (snd_pcm_open (&pcm, test::TestDevice::uid, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), -EBUSY);
    pcm = nullptr;
    EXPECT_EQ (device.getBusyRefusalCount(), 1u);

    device.release();
    ASSERT_EQ (snd_pcm_open (&pcm, test::TestDevice::uid, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
    EXPECT_EQ (device.getOpenStreamCount(), 1);
}

} // namespace
} // namespace corvale
