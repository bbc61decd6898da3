// corvale-host: a headless command-line host for the Corvale processor. It loads the
// processor the way a host does, restores a project that acquires the chosen input device
// and was saved running, renders the output bus on its own high-priority thread paced by the
// monotonic clock at the host's rate and block size, writes what came out to a WAV file and
// prints what a user needs to judge the run. With --plot it also draws the bridge at work.
//
// There is no message loop: this program's main thread is the message thread and drives the
// processor's 10 Hz supervision itself (the processor's own timer is stopped), so supervision
// runs on exactly one thread.

#include "HostOptions.h"
#include "PacedHostRenderer.h"
#include "RunPlot.h"
#include "RunTrace.h"
#include "WavCapture.h"

#include "acquisition/FeasibilityAcquisitionPhase.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "plugin/FeasibilityPluginProcessor.h"
#include "plugin/PluginProjectState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace corvale
{
namespace
{
// While it waits for the next supervision tick, the message thread wakes this often to notice that
// the renderer has finished, instead of sleeping out the whole 100 ms.
constexpr int kFinishPollMs = 10;
// Caps the trace's length through the stride below. For example, an hour at 48 kHz in 32-sample
// blocks is 5,400,000 blocks, which gives a stride of 27.
constexpr std::int64_t kMaxTraceSamples = 200000;
// The WAV FIFO holds this much host audio, and never less than eight blocks: 384000 samples at 48
// kHz.
constexpr double kWavFifoSeconds = 8.0;

// The process's return values. runHost and main return them, and a run that lost WAV samples ends
// with ExitOutputFailed even when it would otherwise have ended early.
enum ExitCode
{
    ExitOk = 0,
    ExitAcquisitionRefused = 1,
    ExitUsage = 2,
    ExitAcquisitionEnded = 3,
    ExitOutputFailed = 4
};

void print (const juce::String& text)
{
    // Flushed after every line so progress shows at once even when stdout is a pipe or a file.
    std::fputs (text.toRawUTF8(), stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);
}

void printError (const juce::String& text)
{
    std::fputs (("corvale-host: " + text).toRawUTF8(), stderr);
    std::fputc ('\n', stderr);
    std::fflush (stderr);
}

juce::String line (const juce::String& label, const juce::String& value)
{
    // The label and its colon are padded to 20 columns so that the report's values line up.
    return (label + ":").paddedRight (' ', 20) + value;
}

// JUCE writes a double asked for 0 decimals at full precision; these round.
juce::String rounded (double value)
{
    return juce::String (juce::roundToInt (value));
}

juce::String rateText (double hz)
{
    // Rates within 0.05 Hz of a whole number print without decimals: 48000.0 gives "48000" and
    // 44100.02 gives "44100", but 44099.5 keeps one decimal.
    return std::abs (hz - std::round (hz)) < 0.05 ? rounded (hz) : juce::String (hz, 1);
}

juce::String joinNumbers (const std::vector<double>& values)
{
    juce::StringArray texts;
    for (auto v : values)
        texts.add (rateText (v));
    return texts.joinIntoString (" ");
}

juce::String joinNumbers (const std::vector<std::int32_t>& values)
{
    juce::StringArray texts;
    for (auto v : values)
        texts.add (juce::String (v));
    return texts.joinIntoString (" ");
}

juce::String signedText (double value, int decimals)
{
    // Zero and positive values get an explicit "+", while negative ones carry their own minus
    // sign. With 0 decimals, 0.4 prints as "+0".
    return (value >= 0.0 ? "+" : "") + (decimals == 0 ? rounded (value) : juce::String (value, decimals));
}

juce::String decibels (double level)
{
    // A level of zero prints as "silent" rather than an infinite negative decibel value; a gain of
    // 0.5 prints as about -6.0 dBFS.
    return level > 0.0 ? juce::String (juce::Decibels::gainToDecibels (level), 1) + " dBFS" : "silent";
}

juce::String describeStatus (const FeasibilityAcquisitionSnapshot& snapshot)
{
    return toString (snapshot.phase) + ": " + snapshot.statusMessage;
}

// Linear search by uid. The result points into the snapshot's device list, so it is valid only
// while that snapshot lives; a uid that is absent gives nullptr.
const FeasibilityInputDevice* findDevice (const FeasibilityAcquisitionSnapshot& snapshot,
                                          const juce::String& uid)
{
    for (const auto& device : snapshot.devices)
        if (device.uid == uid)
            return &device;
    return nullptr;
}

int listDevices (FeasibilityPluginProcessor& processor)
{
    // Refreshed first so that the snapshot lists the devices present now; an empty inventory still
    // exits with ExitOk, after the status message.
    processor.refreshAcquisitionDevices();
    const auto snapshot = processor.getAcquisitionSnapshot();
    if (snapshot.devices.empty())
    {
        print ("No input devices. " + snapshot.statusMessage);
        return ExitOk;
    }

    for (const auto& device : snapshot.devices)
    {
        print (device.uid);
        print ("    name:           " + device.name);
        print ("    input channels: " + juce::String (device.inputChannelCount));
        print ("    rates (Hz):     " + joinNumbers (device.sampleRates));
        print ("    buffer sizes:   " + joinNumbers (device.bufferSizes));
    }
    return ExitOk;
}

// The project a user would have saved: this device and these channels, running.
PluginProjectState makeProjectState (const HostOptions& options, AcquisitionMode mode)
{
    PluginProjectState state;
    state.selectedDeviceUid = options.deviceUid;
    state.acquisitionMode = mode;
    state.firstPhysicalChannel = options.firstChannel.value_or (0);
    // When no second channel is given, stereo takes the one after the first (first 2 gives 3), and
    // mono stores 1, which the mono description never shows.
    state.secondPhysicalChannel =
        options.secondChannel.value_or (mode == AcquisitionMode::Stereo ? state.firstPhysicalChannel + 1 : 1);
    state.requestedBufferSize = options.deviceBuffer;
    state.requestedPhysicalSampleRate = options.deviceRate;
    // The intent flag makes the project one saved running, so restoring it acquires without any
    // further command.
    state.acquisitionIntentEnabled = true;
    state.transportPolicy = options.policy;
    return state;
}

juce::String describeChannels (const PluginProjectState& state)
{
    if (state.acquisitionMode == AcquisitionMode::Mono)
        return "mono, channel " + juce::String (state.firstPhysicalChannel);
    return "stereo, channels " + juce::String (state.firstPhysicalChannel) + " and " + juce::String (state.secondPhysicalChannel);
}

int runHost (FeasibilityPluginProcessor& processor, const HostOptions& options)
{
    // The inventory is taken once; its device entry supplies the name printed in the report after
    // the run.
    processor.refreshAcquisitionDevices();
    const auto inventory = processor.getAcquisitionSnapshot();
    const auto* device = findDevice (inventory, options.deviceUid);

    // Stereo when the device can give it, unless the user said otherwise.
    const auto mode = options.mode.value_or (
        device != nullptr && device->inputChannelCount < 2 ? AcquisitionMode::Mono : AcquisitionMode::Stereo);
    // Mono is chosen only when the device is in the inventory with fewer than two inputs; an
    // unknown uid falls back to stereo and is left to fail at acquisition.
    const auto state = makeProjectState (options, mode);
    if (const auto valid = state.validate(); valid.failed())
    {
        printError ("these settings cannot be saved in a project: " + valid.getErrorMessage());
        return ExitUsage;
    }

    juce::MemoryBlock chunk;
    juce::String encodeError;
    // The state goes through the same encoding a saved project uses, so that setStateInformation
    // receives a real project chunk.
    if (! encodePluginProjectState (state, chunk, encodeError))
    {
        printError ("the project state could not be encoded: " + encodeError);
        return ExitUsage;
    }

    // The output bus carries one channel per acquired channel; the host input bus matches it.
    const int channels = mode == AcquisitionMode::Stereo ? 2 : 1;
    const auto channelSet = channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (channelSet);
    layout.outputBuses.add (channelSet);
    // The input bus is given the same channel set as the output, and a processor that rejects the
    // layout ends the run before anything is restored.
    if (! processor.setBusesLayout (layout))
    {
        printError ("the processor refused a " + channelSet.getDescription() + " layout.");
        return ExitUsage;
    }
    // The host's rate and block size are set before the project is restored and before
    // prepareToPlay receives the same values.
    processor.setRateAndBufferSizeDetails (options.hostRate, options.blockSize);

    // A host restores the project, then prepares and plays. A project saved running starts
    // acquiring at the first supervision tick after the host's preparation.
    processor.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    // Restore failures show only in the runtime snapshot, so it is read right after
    // setStateInformation.
    auto runtime = processor.getProductionRuntimeSnapshot();
    if (runtime.lastRestoreRejected)
    {
        printError ("the project state was refused: " + runtime.lastRestoreMessage);
        return ExitAcquisitionRefused;
    }

    processor.prepareToPlay (options.hostRate, options.blockSize);
    // A rate or block size the bridge cannot serve leaves hostPrepared false, and the current
    // phase is printed to explain why.
    if (! processor.getProductionRuntimeSnapshot().hostPrepared)
    {
        printError ("the bridge refused the host's rate and block size.");
        print (line ("phase", describeStatus (processor.getAcquisitionSnapshot())));
        return ExitAcquisitionRefused;
    }

    // Called directly because the processor's timer is stopped. After this one tick the phase must
    // be engaged, or the run is refused.
    processor.timerCallback();
    runtime = processor.getProductionRuntimeSnapshot();
    if (! isEngagedPhase (runtime.acquisition.phase))
    {
        printError ("acquisition of \"" + options.deviceUid + "\" did not start.");
        print (line ("phase", describeStatus (runtime.acquisition)));
        processor.releaseResources();
        return ExitAcquisitionRefused;
    }

    // Rounded up so that the run is never shorter than asked: 1 s at 44100 Hz in 512-sample blocks
    // is 86.13 blocks, so 87 are rendered; 10 s at 48 kHz in 256-sample blocks is exactly 1875.
    const auto totalBlocks =
        static_cast<std::int64_t> (std::ceil (options.seconds * options.hostRate / options.blockSize));
    const auto fifoSamples =
        std::max (options.blockSize * 8, static_cast<int> (kWavFifoSeconds * options.hostRate));
    WavCapture capture (channels, fifoSamples);
    // A relative output path resolves against the working directory, the same directory
    // checkOutputFiles was given.
    const juce::File wavFile = juce::File::getCurrentWorkingDirectory().getChildFile (options.outputPath);
    if (const auto opened = capture.open (wavFile, options.hostRate); opened.failed())
    {
        printError (opened.getErrorMessage());
        return ExitOutputFailed;
    }

    const auto bridge = processor.getAudioBridge();
    // Long runs with small blocks are traced every few blocks, to keep the trace's memory bounded.
    const auto traceStride =
        std::max<std::int64_t> (1, (totalBlocks + kMaxTraceSamples - 1) / kMaxTraceSamples);
    // One sample per stride, plus one: 1875 blocks at stride 1 give room for 1876 samples.
    RunTrace trace (static_cast<std::size_t> (totalBlocks / traceStride + 1));
    // The renderer is given the rate, block size, channel count, block total and trace stride,
    // with raw pointers to the bridge and the trace; both of these outlive it in this function.
    PacedHostRenderer renderer (processor, capture,
                                { options.hostRate, options.blockSize, channels, totalBlocks, traceStride },
                                bridge.get(), &trace);

    print ("corvale-host: acquiring \"" + options.deviceUid + "\" (" + describeChannels (state) + ", " + rateText (options.deviceRate) + " Hz, buffer " + juce::String (options.deviceBuffer) + ", " + getTransportPolicyDisplayText (options.policy) + ") into a " + rateText (options.hostRate) + " Hz host with " + juce::String (options.blockSize) + "-sample blocks for " + juce::String (options.seconds, 1) + " s");

    if (! renderer.start())
    {
        printError ("the host's audio thread could not be started.");
        return ExitOutputFailed;
    }

    // The message thread's work while the host plays: supervision every 100 ms.
    using Clock = std::chrono::steady_clock;
    // Ticks are spaced from a fixed schedule rather than from when each tick finished, so
    // oversleeping shortens the next wait instead of drifting supervision below 10 Hz.
    auto nextTick = Clock::now();
    bool endedEarly = false;
    while (! renderer.isFinished())
    {
        nextTick += std::chrono::milliseconds (FeasibilityPluginProcessor::kTimerIntervalMs);
        while (! renderer.isFinished() && Clock::now() < nextTick)
            std::this_thread::sleep_for (std::chrono::milliseconds (kFinishPollMs));
        if (renderer.isFinished())
            break;

        processor.timerCallback();
        // When supervision leaves the engaged phase, the audio thread is asked to stop; the loop
        // goes on until the renderer reports it has finished.
        if (! isEngagedPhase (processor.getAcquisitionSnapshot().phase))
        {
            endedEarly = true;
            renderer.requestStop();
        }
    }
    renderer.waitUntilFinished();
    // Closed only after the audio thread has finished, so no push can follow the close.
    capture.close();

    // Everything is read before the processor lets the device go.
    runtime = processor.getProductionRuntimeSnapshot();
    const auto& acquisition = runtime.acquisition;
    const auto& d = acquisition.bridgeDiagnostics;
    const auto levels = capture.getLevels();
    // Taken from the blocks actually rendered, so a run that stopped early reports its true
    // length: 1875 blocks of 256 at 48 kHz give 10.00 s.
    const double ranSeconds =
        static_cast<double> (renderer.getBlocksRendered()) * options.blockSize / options.hostRate;
    // Summarised from half the run's length, so the figures labelled second half exclude the
    // start-up.
    const auto steady = trace.summarise (ranSeconds * 0.5);
    // Over the whole run, so that a period lost at any time shows as a rate off the nominal one.
    const auto deviceFramesPerSecond = trace.summarise (0.0).deviceFramesPerSecond;
    const auto deviceName = device != nullptr ? device->name : juce::String ("not in the inventory");

    print ("");
    print (line ("host", juce::String (ranSeconds, 2) + " s at " + rateText (options.hostRate) + " Hz in blocks of " + juce::String (options.blockSize) + " (" + juce::String (renderer.getBlocksRendered()) + " blocks, " + juce::String (renderer.getLateBlocks()) + " late; " + (renderer.isRealtime() ? "real-time scheduling" : "ordinary scheduling") + ")"));
    print (line ("device", options.deviceUid + " (" + deviceName + "), " + describeChannels (state) + ", " + rateText (options.deviceRate) + " Hz, buffer " + juce::String (options.deviceBuffer) + ", " + getTransportPolicyDisplayText (options.policy)));
    print (line ("phase", describeStatus (acquisition)));
    print (line ("latency", juce::String (processor.getLatencySamples()) + " samples reported to the host (" + juce::String (1000.0 * processor.getLatencySamples() / options.hostRate, 2) + " ms); the bridge reports " + juce::String (bridge->getReportedLatencySamples()) + " samples"));
    print (line ("underruns", "steady " + juce::String (d.steadyUnderruns) + ", transition " + juce::String (d.transitionUnderruns)));
    print (line ("overruns", "steady " + juce::String (d.steadyOverruns) + ", transition " + juce::String (d.transitionOverruns)));
    print (line ("correction", signedText (d.correctionPpm, 1) + " ppm (mean over the second half " + signedText (steady.meanCorrectionPpm, 1) + " ppm)"));
    // Printed only when the trace measured a rate. For example, 48005 frames per second against
    // 48000 Hz prints as +104 ppm.
    if (deviceFramesPerSecond > 0.0)
        print (line ("device clock",
                     juce::String (deviceFramesPerSecond, 1) + " frames per second arrived over the run (" + signedText ((deviceFramesPerSecond / options.deviceRate - 1.0) * 1.0e6, 0) + " ppm against " + rateText (options.deviceRate) + " Hz)"));
    print (line ("fill", "mean " + rounded (steady.meanFillFrames) + " frames over the second half (range " + rounded (steady.minFillFrames) + " to " + rounded (steady.maxFillFrames) + ") against a set point of " + rounded (RunTrace::setPointOf (d)) + " (target " + juce::String (d.targetFrames) + " + the kernel's look-behind - half the device buffer)"));
    print (line ("load", "average " + juce::String (100.0 * d.averageLoad, 1) + " %, p99 " + juce::String (100.0 * d.p99Load, 1) + " % of the block period"));
    print (line ("backlog recoveries", juce::String (d.backlogRecoveries) + " (" + juce::String (d.backlogDiscardedFrames) + " frames discarded)"));

    juce::StringArray channelLevels;
    for (std::size_t ch = 0; ch < levels.peak.size(); ++ch)
        channelLevels.add ("channel " + juce::String (ch + 1) + " peak " + decibels (levels.peak[ch]) + ", RMS " + decibels (levels.rms[ch]));
    // Frame to seconds at the host rate: frame 24000 at 48 kHz is 0.50 s. A negative frame means
    // nothing above silence was captured.
    const auto firstSound =
        levels.firstSoundFrame >= 0
            ? "first sound at " + juce::String (levels.firstSoundFrame / options.hostRate, 2) + " s"
            : juce::String ("no sound");
    print (line ("audio", firstSound + "; " + channelLevels.joinIntoString ("; ")));
    print (line ("wav", wavFile.getFullPathName() + " (" + (channels == 2 ? "stereo" : "mono") + ", 32-bit float, " + rateText (options.hostRate) + " Hz, " + juce::String ((juce::int64) levels.frames) + " frames, " + juce::String (capture.getSamplesDropped()) + " dropped)"));

    // Dropped WAV samples take precedence over an early end, because the file no longer holds
    // everything that was rendered.
    int exitCode = endedEarly ? ExitAcquisitionEnded : ExitOk;
    if (capture.getSamplesDropped() > 0)
        exitCode = ExitOutputFailed;

    // The plot is drawn only on request and after the report; a failure to write it changes the
    // exit code but not what was printed.
    if (options.plotPath.isNotEmpty())
    {
        const juce::File plotFile = juce::File::getCurrentWorkingDirectory().getChildFile (options.plotPath);
        const RunPlot plot (
            trace, "Corvale: " + options.deviceUid + " into a " + rateText (options.hostRate) + " Hz host",
            describeChannels (state) + ", device " + rateText (options.deviceRate) + " Hz / buffer " + juce::String (options.deviceBuffer) + ", host blocks of " + juce::String (options.blockSize) + ", " + getTransportPolicyDisplayText (options.policy) + "; latency " + juce::String (processor.getLatencySamples()) + " samples");
        if (const auto written = plot.writePng (plotFile); written.failed())
        {
            printError (written.getErrorMessage());
            exitCode = ExitOutputFailed;
        }
        else
            print (line ("plot", plotFile.getFullPathName()));
    }

    if (endedEarly)
        printError ("acquisition ended during the run: " + acquisition.statusMessage);

    // Released last, after every snapshot and level above has been read.
    processor.releaseResources();
    return exitCode;
}
} // namespace
} // namespace corvale

int main (int argc, char** argv)
{
    using namespace corvale;

    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    juce::String error;
    const auto options = HostOptions::parse (arguments, error);
    // A parse error prints the usage to stderr and exits with ExitUsage, while --help prints it to
    // stdout and succeeds.
    if (! options.has_value())
    {
        printError (error);
        std::fputs (HostOptions::usage().toRawUTF8(), stderr);
        return ExitUsage;
    }
    if (options->showHelp)
    {
        std::fputs (HostOptions::usage().toRawUTF8(), stdout);
        return ExitOk;
    }
    // Before the device is touched: a run that could not be written is not worth starting.
    if (! options->listDevices)
        if (const auto problem = options->checkOutputFiles (juce::File::getCurrentWorkingDirectory());
            problem.isNotEmpty())
        {
            printError (problem);
            return ExitUsage;
        }

    // Makes this thread the message thread; images and fonts need no display.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    int exitCode = ExitOk;
    {
        // The processor lives in its own scope so that it is destroyed while the JUCE initialiser
        // declared above is still alive.
        FeasibilityPluginProcessor processor;
        // Without a message loop the processor's own timer never fires; this thread calls
        // timerCallback itself, so supervision runs on exactly one thread.
        processor.stopTimer();
        // Listing devices needs no prepared host and no output files; any other run goes through
        // runHost.
        exitCode = options->listDevices ? listDevices (processor) : runHost (processor, *options);
    }
    return exitCode;
}
