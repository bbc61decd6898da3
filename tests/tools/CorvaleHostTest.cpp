// The built corvale-host against the test device, a card whose crystal runs fast, judged by what
// a listener would notice in the WAV it writes: the tone at the pitch the card's real rate puts
// it at, at the host's rate, no holes once the bridge has anchored, and a reported latency that
// is the bridge's own and covers a host block plus a device buffer.

#include "support/ChildProcess.h"
#include "support/TestDevice.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace corvale
{
namespace
{
constexpr double kHostRate = 44100.0;
constexpr int kBlockSize = 512;
constexpr int kDeviceBuffer = 128;
constexpr double kDeviceRate = 48000.0;
// The clock is within 5 ppm of the card's drift within 10 s (here typically 5 to 8 s; on a
// busier machine a 10-second run once ended still 15 ppm short), so the second half of a
// 20-second run measures the locked clock.
constexpr double kRunSeconds = 20.0;
constexpr double kSettleSeconds = 0.5; // after the first sound, before pitch is measured
// The card's crystal runs as fast as the demo's: the tone plays this much sharp in real time.
constexpr double kCardSkewPpm = 104.0;
// Beyond this the host's device-clock figure means frames went missing, not measurement noise.
constexpr int kSteadyClockPpm = 50;
// A fifth of the skew, so a bridge that played the nominal rate instead would fail (over the
// run's second half the clock is within a few ppm of the skew; over the first it is still tens
// of ppm short).
constexpr double kPitchTolerance = 2.0e-5;
// The tone's pitch against the correction the host reports over the same stretch.
constexpr double kCorrectionAgreementPpm = 5.0;
// A capture thread that the machine holds up for longer than the device's buffer gets an
// overrun, as it would from hardware; the card counts them, and such a run is tried again.
constexpr int kAttempts = 4;
// What the bridge keeps above a block's needs at this configuration: about 160 frames of the
// device's rate. A reader the machine wakes later than this can starve a block however good
// the clock is; an underrun in a run whose reader stayed within it is the bridge's.
constexpr double kReaderSlackMilliseconds = 3.3;
constexpr int kGapSamples = 16; // consecutive exact zeros that a sine never produces

struct HostRun
{
    int exitCode = -1;
    std::string output;
};

HostRun runHost (const juce::StringArray& arguments)
{
    juce::StringArray command { CORVALE_HOST_BINARY };
    command.addArray (arguments);
    juce::ChildProcess process;
    HostRun run;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    run.output = process.readAllProcessOutput().toStdString();
    if (process.waitForProcessToFinish (60000))
        run.exitCode = static_cast<int> (process.getExitCode());
    return run;
}

// The number after a label such as "steady" on the line that starts with the given key.
long long numberAfter (const std::string& output, const std::string& key, const std::string& label)
{
    const std::regex pattern ("(^|\\n)" + key + ":[^\\n]*?" + label + " (-?[0-9]+)");
    std::smatch match;
    return std::regex_search (output, match, pattern) ? std::stoll (match[2].str()) : -1;
}

// Upward zero crossings, each placed between its two samples by linear interpolation (exact
// enough for a sine, whose curvature vanishes at its zero crossings).
std::vector<double> upwardCrossings (const float* samples, int begin, int end)
{
    std::vector<double> crossings;
    for (int i = begin + 1; i < end; ++i)
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
            crossings.push_back ((i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
    return crossings;
}

// The tone's period in samples: a least-squares slope of crossing time over crossing index,
// pooled over the stretches between discontinuities (a dropped period shifts the phase, so
// each stretch gets its own intercept). Zero when there is no usable stretch.
double estimatePeriod (const std::vector<double>& crossings, double nominalPeriod)
{
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    std::size_t first = 0;
    for (std::size_t i = 1; i <= crossings.size(); ++i)
        if (i == crossings.size() || std::abs (crossings[i] - crossings[i - 1] - nominalPeriod) > 0.02 * nominalPeriod)
        {
            if (i - first >= 20)
                stretches.push_back ({ first, i });
            first = i;
        }

    double numerator = 0.0, denominator = 0.0;
    for (const auto& [from, to] : stretches)
    {
        const double n = static_cast<double> (to - from);
        const double meanIndex = (n - 1.0) / 2.0;
        double meanTime = 0.0;
        for (auto i = from; i < to; ++i)
            meanTime += crossings[i];
        meanTime /= n;
        for (auto i = from; i < to; ++i)
        {
            const double k = static_cast<double> (i - from) - meanIndex;
            numerator += k * (crossings[i] - meanTime);
            denominator += k * k;
        }
    }
    return denominator > 0.0 ? numerator / denominator : 0.0;
}

// Runs of exact silence at least kGapSamples long, from the given sample on.
int countGaps (const float* samples, int begin, int end)
{
    int gaps = 0, run = 0;
    for (int i = begin; i < end; ++i)
    {
        run = samples[i] == 0.0f ? run + 1 : 0;
        if (run == kGapSamples)
            ++gaps;
    }
    return gaps;
}

class CorvaleHostTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (directory.createDirectory()); }

    void TearDown() override
    {
        testDevice.stop();
        directory.deleteRecursively();
    }

    void startDevice (double skewPpm = 0.0)
    {
        // The environment the device sets is inherited by the host we start.
        test::TestDevice::Options options;
        options.sampleRateHz = static_cast<int> (kDeviceRate);
        options.periodFrames = kDeviceBuffer;
        options.skewPpm = skewPpm;
        ASSERT_TRUE (testDevice.start (options)) << testDevice.getLastError();
    }

    void checkRun (const HostRun& run)
    {
        // Latency: what the host was told is the bridge's figure, and it covers one host
        // block and one device buffer (otherwise every block would wait for frames).
        std::smatch latency;
        ASSERT_TRUE (std::regex_search (
            run.output, latency,
            std::regex (
                "latency: +([0-9]+) samples reported to the host.*the bridge reports ([0-9]+) samples")));
        const auto reported = std::stoi (latency[1].str());
        EXPECT_EQ (reported, std::stoi (latency[2].str()));
        EXPECT_GE (reported,
                   kBlockSize + static_cast<int> (std::ceil (kDeviceBuffer * kHostRate / kDeviceRate)));

        std::smatch correction;
        ASSERT_TRUE (std::regex_search (run.output, correction,
                                        std::regex ("mean over the second half ([-+][0-9.]+) ppm")));
        const double correctionPpm = std::stod (correction[1].str());

        const auto explained = numberAfter (run.output, "underruns", "steady") + numberAfter (run.output, "underruns", "transition") + numberAfter (run.output, "overruns", "steady") + numberAfter (run.output, "overruns", "transition");
        ASSERT_GE (explained, 0) << "the diagnostics lines are missing";
        EXPECT_TRUE (plot.existsAsFile());

        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (
            format.createReaderFor (wav.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->sampleRate, kHostRate);
        EXPECT_EQ (reader->bitsPerSample, 32u);
        EXPECT_TRUE (reader->usesFloatingPointData);
        ASSERT_EQ (reader->numChannels, 2u);
        const auto frames = static_cast<int> (reader->lengthInSamples);
        EXPECT_EQ (frames, static_cast<int> (std::ceil (kRunSeconds * kHostRate / kBlockSize)) * kBlockSize);

        juce::AudioBuffer<float> audio (2, frames);
        ASSERT_TRUE (reader->read (&audio, 0, frames, 0, true, true));

        // The first anchor is where the output stops being silence.
        int anchor = 0;
        while (anchor < frames && audio.getSample (0, anchor) == 0.0f)
            ++anchor;
        ASSERT_LT (anchor, frames / 2) << "no sound in the first half of the run";

        for (int channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE ("channel " + std::to_string (channel));
            const float* samples = audio.getReadPointer (channel);

            EXPECT_LE (countGaps (samples, anchor, frames), explained)
                << "silent stretches after the anchor that no under- or overrun explains";

            const int settled = anchor + static_cast<int> (kSettleSeconds * kHostRate);
            ASSERT_LT (settled, frames);
            const auto peak = audio.getMagnitude (channel, settled, frames - settled);
            EXPECT_NEAR (peak, test::TestDevice::toneAmplitude, 0.02);

            // The card's frames come faster than nominal by its skew and the bridge plays them at
            // the rate its clock measures: over the run's second half the tone is sharp by the
            // clock's mean correction there, and that is the card's skew.
            const double nominalTone = test::TestDevice::toneFrequenciesHz[channel];
            const double tone = nominalTone * (1.0 + kCardSkewPpm * 1.0e-6);
            const double period = estimatePeriod (upwardCrossings (samples, std::max (settled, frames / 2), frames),
                                                  kHostRate / tone);
            ASSERT_GT (period, 0.0);
            const double measured = kHostRate / period;
            std::cout << "[ measured ] channel " << channel << ": " << (measured / tone - 1.0) * 1.0e6
                      << " ppm off the card's real pitch, " << (measured / nominalTone - 1.0) * 1.0e6 - correctionPpm
                      << " ppm off the bridge's correction\n";
            EXPECT_NEAR ((measured / nominalTone - 1.0) * 1.0e6, correctionPpm, kCorrectionAgreementPpm);
            EXPECT_NEAR (measured / tone, 1.0, kPitchTolerance) << "measured " << measured << " Hz";
        }
    }

    test::TestDevice testDevice;
    juce::File directory = juce::File::createTempFile ("corvale-host-test");
    juce::File wav = directory.getChildFile ("run.wav");
    juce::File plot = directory.getChildFile ("run.png");
};

TEST_F (CorvaleHostTest, RendersTheToneAtTheCardsRealPitchWithoutGapsAndReportsTheBridgesLatency)
{
    startDevice (kCardSkewPpm);
    for (int attempt = 1; attempt <= kAttempts; ++attempt)
    {
        SCOPED_TRACE ("attempt " + std::to_string (attempt));
        const auto overrunsBefore = testDevice.getOverrunCount();
        testDevice.resetLongestWakeDelay();
        const auto run =
            runHost ({ "--device", test::TestDevice::uid, "--stereo", "0", "1", "--device-rate",
                       juce::String (kDeviceRate, 0), "--device-buffer", juce::String (kDeviceBuffer), "--host-rate",
                       juce::String (kHostRate, 0), "--block", juce::String (kBlockSize), "--seconds",
                       juce::String (kRunSeconds), "--output", wav.getFullPathName(), "--plot", plot.getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        SCOPED_TRACE (run.output);
        const auto cardOverruns = testDevice.getOverrunCount() - overrunsBefore;
        const auto wakeDelayMs = testDevice.getLongestWakeDelayMilliseconds();
        std::cout << "[ measured ] attempt " << attempt << ": " << cardOverruns << " card overruns, reader at most "
                  << wakeDelayMs << " ms late, " << numberAfter (run.output, "underruns", "steady")
                  << " steady underruns\n";
        // A run the machine disturbed (a card overrun, or a reader woken later than the
        // bridge's slack), or one with a steady under- or overrun, is tried again: on a shared
        // machine about one 20-second run in three has a reader held up that long.
        const bool steady = numberAfter (run.output, "underruns", "steady") == 0
                         && numberAfter (run.output, "overruns", "steady") == 0;
        const bool readerHeldUp = wakeDelayMs > kReaderSlackMilliseconds;
        if ((cardOverruns != 0 || ! steady) && attempt < kAttempts)
            continue;

        // The card lost no frames, the bridge loses none once steady, and the host sees the
        // card's clock where its crystal is. When the machine held the reader up beyond the
        // slack in every attempt, the last one's underruns are the machine's and are not held
        // against the bridge; its pitch, latency and gaps still are.
        EXPECT_EQ (cardOverruns, 0u) << "the machine held the capture thread up in every attempt";
        const auto steadyUnderruns = numberAfter (run.output, "underruns", "steady");
        if (steadyUnderruns != 0 && readerHeldUp)
            std::cout << "[ measured ] every attempt was disturbed; the last one's reader was held up beyond the "
                         "bridge's slack, so its steady underruns are not judged\n";
        else
            EXPECT_EQ (steadyUnderruns, 0) << "with the reader at most " << wakeDelayMs << " ms late";
        EXPECT_EQ (numberAfter (run.output, "overruns", "steady"), 0);
        std::smatch clock;
        ASSERT_TRUE (std::regex_search (run.output, clock, std::regex ("device clock:.*\\(([-+][0-9]+) ppm against")));
        EXPECT_NEAR (std::stoi (clock[1].str()), kCardSkewPpm, kSteadyClockPpm);

        checkRun (run);
        return;
    }
}

// Each refusal prints the controller's own sentence and exits non-zero, without a long run.
TEST_F (CorvaleHostTest, RefusedAcquisitionPrintsTheControllersStatusAndFails)
{
    startDevice();
    struct Case
    {
        juce::StringArray arguments;
        std::string sentence;
    };
    const std::vector<Case> cases {
        { { "--device", "no_such_device" }, "the exact selected device UID is not present" },
        { { "--device-rate", "44100" }, "does not advertise the requested Corvale physical sample rate" },
        { { "--device-buffer", "64" }, "does not advertise the requested physical buffer size" },
        { { "--stereo", "1", "3" }, "physical-channel intent is not available on the selected device" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" ").toStdString());
        auto arguments = c.arguments;
        arguments.addArray (
            { "--seconds", "1", "--output", directory.getChildFile ("refused.wav").getFullPathName() });
        const auto run = runHost (arguments);
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_NE (run.output.find (c.sentence), std::string::npos) << run.output;
        EXPECT_FALSE (directory.getChildFile ("refused.wav").exists());
    }
}

TEST_F (CorvaleHostTest, ListShowsTheTestDeviceWithItsChannelsRatesAndBufferSizes)
{
    startDevice();
    const auto run = runHost ({ "--list" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const std::regex entry (
        std::string ("(^|\\n)") + test::TestDevice::uid + "\\n +name: +Corvale test tone\\n +input channels: +2\\n +rates \\(Hz\\): +48000\\n"
                                                          " +buffer sizes: +[0-9 ]*\\b128\\b");
    EXPECT_TRUE (std::regex_search (run.output, entry)) << run.output;
}

// Paths and numbers that cannot give the run asked for are refused before the device is touched,
// with a sentence that names what is wrong, and nothing on disk changes: not a folder the output
// named, not the working folder itself, not a file that two options both named.
TEST_F (CorvaleHostTest, BadPathsAndNumbersAreRefusedBeforeTheRunAndTouchNothing)
{
    startDevice();
    const auto work = directory.getChildFile ("work");
    const auto folder = work.getChildFile ("empty-folder");

    const auto take = work.getChildFile ("take.wav").getFullPathName().toStdString();
    const auto inFolder = [&] (const char* name) { return folder.getFullPathName().toStdString() + "/" + name; };
    const auto log = directory.getChildFile ("host.log").getFullPathName().toStdString();

    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        std::string sentence;
    };
    const std::vector<Case> cases {
        { "output names a folder", { "--output", folder.getFullPathName().toStdString() }, "--output names a folder" },
        { "empty output", { "--output", "" }, "--output needs a file path." },
        { "empty plot", { "--output", take, "--plot", "" }, "--plot needs a file path." },
        { "plot names a folder", { "--output", take, "--plot", folder.getFullPathName().toStdString() }, "--plot names a folder" },
        { "output and plot alike", { "--output", take, "--plot", take }, "--output and --plot name the same file." },
        { "plot in a missing folder", { "--output", take, "--plot", inFolder ("missing/run.png") }, "--plot cannot be written: the folder" },
        { "output in a missing folder", { "--output", inFolder ("missing/run.wav") }, "--output cannot be written: the folder" },
        { "rate with a dash inside", { "--output", take, "--device-rate", "48000-1" }, "--device-rate needs a number." },
        { "host rate with a dash inside", { "--output", take, "--host-rate", "4-8000" }, "--host-rate needs a number." },
        { "seconds with two points", { "--output", take, "--seconds", "1.2.3" }, "--seconds needs a number." },
        { "one-sample blocks", { "--output", take, "--block", "1" }, "--block must be at least 16 samples." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (work.deleteRecursively());
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (juce::File (log).deleteFile());

        // Run from inside the work folder, so that a path resolved against the working folder
        // lands there; empty arguments reach the host as they are.
        std::vector<std::string> command { "env", "-C", work.getFullPathName().toStdString(), CORVALE_HOST_BINARY };
        command.insert (command.end(), c.arguments.begin(), c.arguments.end());
        command.insert (command.end(), { "--seconds", "1" });
        const auto outcome = test::ChildProcess::run (command, {}, log, std::chrono::seconds (30));
        const auto output = juce::File (log).loadFileAsString().toStdString();

        EXPECT_TRUE (outcome.exited && outcome.exitCode == 2) << outcome.describe() << "\n"
                                                              << output;
        EXPECT_NE (output.find (c.sentence), std::string::npos) << output;
        EXPECT_EQ (output.find ("acquiring"), std::string::npos) << "the run started: " << output;
        EXPECT_TRUE (work.isDirectory());
        EXPECT_TRUE (folder.isDirectory());
        EXPECT_EQ (work.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "something was written";
    }
}

TEST_F (CorvaleHostTest, UnknownOptionIsAUsageError)
{
    const auto run = runHost ({ "--frobnicate" });
    EXPECT_EQ (run.exitCode, 2);
    EXPECT_NE (run.output.find ("Unknown option \"--frobnicate\"."), std::string::npos) << run.output;
}

} // namespace
} // namespace corvale
