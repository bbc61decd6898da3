/*
 * Simulates a device and a host on separate clocks driving one bridge, as discrete events in
 * simulated time, and reduces what comes out to figures. start prepares the bridge and schedules
 * the first callback on each side; runFor then repeatedly runs whichever callback is due first,
 * and each callback schedules its own next one. Device callbacks synthesise frames from the
 * configured signal and pass them to processInputBlock with a jittered timestamp. Host callbacks
 * call processHostBlock and append output and trace entries. The perturbation methods change
 * counters that both schedules read, and fitSine, levelDbfs and summariseClock analyse the
 * recorded output and traces.
 */
#include "simulation/BridgeSimulator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace corvale::simulation
{

namespace
{
// Simulated times start one second after the clock's zero so that no stamp is 0.
constexpr double kClockBaseSeconds = 1.0;
constexpr double kPi = 3.14159265358979323846;
} // namespace

BridgeSimulator::BridgeSimulator (SimulationConfig c)
    : config (std::move (c)),
      bridge (std::make_shared<FeasibilityAudioBridge>()),
      random (config.seed)
{
    // The rate the device really captures at: 48000 with 200 ppm drift is 48009.6 frames per
    // second. Scheduling and the capture-time helpers use it, while the stream is announced at the
    // nominal rate.
    deviceTrueRate = config.deviceRate * (1.0 + config.driftPpm * 1.0e-6);
    deviceScratch.assign (static_cast<std::size_t> (config.channels),
                          std::vector<float> (static_cast<std::size_t> (config.deviceBuffer), 0.0f));
    // devicePointers hold the scratch vectors' data pointers, which stay valid because no method
    // here resizes those vectors.
    for (auto& channel : deviceScratch)
        devicePointers.push_back (channel.data());
    // Allocated once at the largest host block; hostCallback then resizes it per block with
    // avoidReallocating, so a block within that size needs no new allocation.
    hostBuffer.setSize (config.hostOutputChannels, FeasibilityAudioBridge::kMaxHostBlockSize);
    output.assign (static_cast<std::size_t> (config.hostOutputChannels), {});
}

BridgeSimulator::~BridgeSimulator() = default;

std::uint64_t BridgeSimulator::toNanoseconds (double seconds) noexcept
{
    // Adds the one-second base before converting: 0.5 s becomes 1500000000 ns.
    return static_cast<std::uint64_t> (std::llround ((seconds + kClockBaseSeconds) * 1.0e9));
}

bool BridgeSimulator::start()
{
    // Prepares the host first, then sets the policy, then prepares the stream at generation 1; the
    // first callbacks are scheduled only after both preparations succeed.
    if (! bridge->prepareHost (config.hostRate, config.hostMaximumBlock, 2))
        return false;
    bridge->requestTransportPolicy (config.policy, AudioInputStreamTransitionReason::TransportPolicyChange);

    if (bridge->prepareForStream (makeStreamFacts (config.deviceRate, config.deviceBuffer, config.channels, streamGeneration))
        != AudioInputStreamPreparationResult::Accepted)
        return false;

    scheduleNextDevice();
    scheduleNextHost();
    return true;
}

void BridgeSimulator::scheduleNextDevice()
{
    // Block k completes when its last frame is captured, at offset + (k + 1) × buffer / true rate;
    // the first 256-frame block at 48000 completes at about 5.33 ms.
    const double completion = config.deviceStartOffsetSeconds
                            + static_cast<double> (deviceBlockIndex + 1) * config.deviceBuffer / deviceTrueRate;
    std::uniform_real_distribution<double> jitter (0.0, config.deviceJitterSeconds);
    // Jitter is drawn only when it is configured, so a jitter-free side does not consume numbers
    // from the generator both sides share. Clamping to the previous callback time keeps callbacks
    // in order after a late one.
    nextDeviceTime = std::max (completion + (config.deviceJitterSeconds > 0.0 ? jitter (random) : 0.0),
                               lastDeviceCallbackTime);
}

int BridgeSimulator::nextHostBlockSize()
{
    // Cycles through the pattern: { 512, 256 } yields 512, 256, 512 and so on.
    const int n = config.hostBlockPattern[patternIndex % config.hostBlockPattern.size()];
    ++patternIndex;
    return n;
}

void BridgeSimulator::scheduleNextHost()
{
    pendingHostBlock = nextHostBlockSize();
    // hostClockSamples is the pending block's start on the host clock. The ppm error rescales only
    // when the callback fires, while hostCallback reports the unscaled nominal time. At 44100,
    // 512-sample blocks are nominally 11.61 ms apart, and the first falls at time 0.
    const double nominal = static_cast<double> (hostClockSamples) / (config.hostRate * (1.0 + config.hostCallbackRateErrorPpm * 1.0e-6));
    std::uniform_real_distribution<double> jitter (0.0, config.hostJitterSeconds);
    nextHostTime = std::max (nominal + (config.hostJitterSeconds > 0.0 ? jitter (random) : 0.0), lastHostCallbackTime);
}

void BridgeSimulator::runFor (double seconds)
{
    const double end = currentTime + seconds;
    for (;;)
    {
        // Ties go to the device, so a device block due at the same instant reaches the bridge
        // before the host reads.
        const bool deviceFirst = nextDeviceTime <= nextHostTime;
        const double t = deviceFirst ? nextDeviceTime : nextHostTime;
        // Events past the end stay scheduled and run in a later runFor.
        if (t > end)
            break;
        currentTime = t;
        if (deviceFirst)
            deviceCallback();
        else
            hostCallback();
    }
    // Time ends exactly at the requested end, so stalls and later runs count from there.
    currentTime = end;
}

void BridgeSimulator::deviceCallback()
{
    lastDeviceCallbackTime = currentTime;
    // The frame index advances for dropped blocks too, so the signal keeps its real-time phase
    // across a drop; deliveredFrames counts only blocks that were handed over.
    const auto firstFrame = deviceBlockIndex * static_cast<std::uint64_t> (config.deviceBuffer);
    ++deviceBlockIndex;

    if (blocksToDrop > 0)
    {
        --blocksToDrop;
        scheduleNextDevice();
        return;
    }

    for (int ch = 0; ch < config.channels; ++ch)
    {
        auto& scratch = deviceScratch[static_cast<std::size_t> (ch)];
        for (int i = 0; i < config.deviceBuffer; ++i)
            scratch[static_cast<std::size_t> (i)] = config.signal ? config.signal (ch, firstFrame + static_cast<std::uint64_t> (i)) : 0.0f;
    }

    AudioInputBlockContext context;
    context.streamGeneration = streamGeneration;
    context.deviceFramePosition = deliveredFrames;
    context.sampleRate = config.deviceRate;
    // Stamped with the callback's actual time, jitter included.
    context.hostTimeNanoseconds = toNanoseconds (currentTime);
    context.hostTimeValid = true;
    bridge->processInputBlock (devicePointers.data(), config.channels, config.deviceBuffer, context);
    deliveredFrames += static_cast<std::uint64_t> (config.deviceBuffer);
    scheduleNextDevice();
}

void BridgeSimulator::hostCallback()
{
    lastHostCallbackTime = currentTime;
    const int n = pendingHostBlock;
    // Nominal start of this block. hostClockSamples advances before the stall check, so skipped
    // periods still pass on the host clock while hostPosition, output and trace stay where they
    // are.
    const double nominal = static_cast<double> (hostClockSamples) / config.hostRate;
    hostClockSamples += static_cast<std::uint64_t> (n);

    if (nominal < hostStallUntil)
    {
        scheduleNextHost();
        return;
    }

    if (config.onHostBlock)
        config.onHostBlock (nominal, bridge->getDiagnostics());
    // Resized to this block without reallocating, then cleared, so hasBeenCleared afterwards tells
    // whether the bridge wrote anything.
    hostBuffer.setSize (config.hostOutputChannels, n, false, false, true);
    hostBuffer.clear();
    bridge->processHostBlock (hostBuffer, false, hostPosition, toNanoseconds (currentTime));
    bool rendered = ! hostBuffer.hasBeenCleared();
    std::optional<FeasibilityBridgeDiagnostics> diagnostics;
    // Diagnostics are read after processing, and only when a trace entry or the rendered test
    // needs them.
    if (config.keepTrace || config.hostOutputChannels == 0)
        diagnostics = bridge->getDiagnostics();
    if (config.hostOutputChannels == 0)
    {
        // Nothing is written without output channels: a block counts as rendered when the
        // bridge is rendering and did not count an underrun for it.
        rendered = diagnostics->renderStarted && diagnostics->underrunBlocks == underrunsSeen;
        underrunsSeen = diagnostics->underrunBlocks;
    }

    if (config.keepOutput)
    {
        for (int ch = 0; ch < config.hostOutputChannels; ++ch)
        {
            auto& out = output[static_cast<std::size_t> (ch)];
            const float* data = hostBuffer.getReadPointer (ch);
            // Appends the block, so output indices count host samples since the start or the last
            // clearOutput, with stalled blocks left out.
            out.insert (out.end(), data, data + n);
        }
    }

    // Only the first rendered block sets these, and nothing here resets them.
    if (rendered && firstRenderTime < 0.0)
    {
        firstRenderTime = nominal;
        firstRenderPosition = hostPosition;
    }

    if (config.keepTrace)
    {
        const auto& d = *diagnostics;
        BlockTrace entry;
        entry.nominalTime = nominal;
        entry.position = hostPosition;
        entry.samples = n;
        entry.rendered = rendered;
        entry.correctionPpm = d.correctionPpm;
        entry.ratio = d.currentRatio;
        entry.cursorAfter = d.readCursor;
        entry.fillAfter = d.fillFrames;
        trace.push_back (entry);
    }

    // Advanced after the trace, so an entry's position is its block's first sample.
    hostPosition += static_cast<std::uint64_t> (n);
    scheduleNextHost();
}

void BridgeSimulator::clearOutput()
{
    for (auto& channel : output)
        channel.clear();
}

// Host blocks whose nominal start falls before currentTime + seconds are skipped.
void BridgeSimulator::stallConsumer (double seconds) { hostStallUntil = currentTime + seconds; }

// Adds to any drops still pending.
void BridgeSimulator::dropDeviceBlocks (int count) { blocksToDrop += count; }

void BridgeSimulator::requestPolicy (AudioTransportPolicy policy)
{
    config.policy = policy;
    bridge->requestTransportPolicy (policy, AudioInputStreamTransitionReason::TransportPolicyChange);
}

bool BridgeSimulator::reprepareHost (double hostRate, int hostMaximumBlock, std::vector<int> blockPattern)
{
    bridge->releaseHost();
    config.hostRate = hostRate;
    config.hostMaximumBlock = hostMaximumBlock;
    config.hostBlockPattern = std::move (blockPattern);
    patternIndex = 0;
    // The host restarts its clock and the processor its sample count.
    hostClockSamples = static_cast<std::uint64_t> (std::llround (currentTime * hostRate));
    hostPosition = 0;
    const bool ok = bridge->prepareHost (hostRate, hostMaximumBlock, 2);
    // Schedules from the new pattern whether or not preparation succeeded; the block size drawn
    // before this is discarded.
    scheduleNextHost();
    return ok;
}

bool BridgeSimulator::reprepareStream()
{
    // Closes the old stream before bumping the generation. deviceBlockIndex is kept, so capture
    // timing and the signal continue as before, while the frame count handed to the bridge
    // restarts at 0.
    bridge->beginStreamTransition (AudioInputStreamTransitionReason::DeviceCloseOrChange);
    bridge->releaseFromStream();
    ++streamGeneration;
    deliveredFrames = 0;

    return bridge->prepareForStream (makeStreamFacts (config.deviceRate, config.deviceBuffer, config.channels, streamGeneration))
        == AudioInputStreamPreparationResult::Accepted;
}

AudioInputStreamFacts makeStreamFacts (double sampleRate, int bufferSize, int channels, std::uint64_t generation)
{
    AudioInputStreamFacts facts;
    facts.deviceUid = "simulated";
    facts.deviceInputChannelCount = channels;
    // Channels 0 to channels − 1 are each listed as active and set in the mask.
    for (int ch = 0; ch < channels; ++ch)
    {
        facts.activeInputChannels.push_back (ch);
        facts.activeChannelMask.setBit (ch);
    }
    facts.sampleRate = sampleRate;
    facts.bufferSizeSamples = bufferSize;
    facts.streamGeneration = generation;
    return facts;
}

double BridgeSimulator::captureTimeOfFrame (std::uint64_t frame) const noexcept
{
    // The inverse of trueProducerPosition: at 48009.6 frames per second, frame 48009 is captured
    // just under 1 s after the offset.
    return config.deviceStartOffsetSeconds + static_cast<double> (frame) / deviceTrueRate;
}

double BridgeSimulator::trueProducerPosition (double seconds) const noexcept
{
    return (seconds - config.deviceStartOffsetSeconds) * deviceTrueRate;
}

//==============================================================================
namespace
{
// Solves a small dense system in place with partial pivoting; returns false if singular.
template <std::size_t N>
bool solve (std::array<std::array<double, N + 1>, N>& m)
{
    // Gauss–Jordan elimination: each pivot is the largest magnitude in its column and is
    // eliminated from every other row, so each row ends holding only its diagonal, and dividing
    // the last column by that diagonal leaves the solution there.
    for (std::size_t col = 0; col < N; ++col)
    {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < N; ++row)
            if (std::abs (m[row][col]) > std::abs (m[pivot][col]))
                pivot = row;
        // A pivot that is effectively zero means no unique solution.
        if (std::abs (m[pivot][col]) < 1e-300)
            return false;
        std::swap (m[col], m[pivot]);
        for (std::size_t row = 0; row < N; ++row)
        {
            if (row == col)
                continue;
            const double f = m[row][col] / m[col][col];
            for (std::size_t k = col; k <= N; ++k)
                m[row][k] -= f * m[col][k];
        }
    }
    for (std::size_t row = 0; row < N; ++row)
        m[row][N] /= m[row][row];
    return true;
}
} // namespace

SineFit fitSine (const std::vector<float>& samples, std::size_t start, std::size_t count, double cyclesPerSample)
{
    SineFit fit;
    if (count < 16 || start + count > samples.size())
        return fit;

    // Times run from −count/2 to count/2, so the fitted phase refers to the window's middle.
    const double centre = static_cast<double> (count) / 2.0;
    double omega = 2.0 * kPi * cyclesPerSample;
    double a = 0.0, b = 0.0, offset = 0.0;

    // Three-parameter fit at the current frequency, then Gauss-Newton steps on the frequency.
    for (int iteration = 0; iteration < 8; ++iteration)
    {
        // The first pass is linear least squares for cosine, sine and offset at the given
        // frequency; the seven later passes also linearise in frequency.
        const bool withFrequency = iteration > 0;
        std::array<std::array<double, 5>, 4> m {};
        for (std::size_t i = 0; i < count; ++i)
        {
            const double t = static_cast<double> (i) - centre;
            const double cs = std::cos (omega * t), sn = std::sin (omega * t);
            // The fourth column is the model's derivative with respect to omega, t × (−a sin + b
            // cos); on the first pass it is zero, and that row and column are left out.
            const std::array<double, 4> column { cs, sn, 1.0, withFrequency ? t * (-a * sn + b * cs) : 0.0 };
            const double x = samples[start + i];
            for (std::size_t r = 0; r < 4; ++r)
            {
                for (std::size_t k = 0; k < 4; ++k)
                    m[r][k] += column[r] * column[k];
                // Normal equations: m[r][k] sums the products of columns r and k, and m[r][4] sums
                // column r times the sample.
                m[r][4] += column[r] * x;
            }
        }
        if (! withFrequency)
        {
            std::array<std::array<double, 4>, 3> m3 {};
            for (std::size_t r = 0; r < 3; ++r)
            {
                for (std::size_t k = 0; k < 3; ++k)
                    m3[r][k] = m[r][k];
                m3[r][3] = m[r][4];
            }
            // A singular first pass returns the zeroed fit; a singular later pass keeps the last
            // parameters.
            if (! solve<3> (m3))
                return fit;
            a = m3[0][3];
            b = m3[1][3];
            offset = m3[2][3];
            continue;
        }
        if (! solve<4> (m))
            break;
        a = m[0][4];
        b = m[1][4];
        offset = m[2][4];
        // Gauss–Newton step: the solved fourth unknown is the correction to omega.
        omega += m[3][4];
    }

    double residual = 0.0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const double t = static_cast<double> (i) - centre;
        const double e = samples[start + i] - (a * std::cos (omega * t) + b * std::sin (omega * t) + offset);
        residual += e * e;
    }
    // Mean square of what the fitted sine plus offset leaves unexplained, so DC counts as neither
    // signal nor noise.
    residual /= static_cast<double> (count);
    const double signal = (a * a + b * b) / 2.0;
    fit.amplitude = std::sqrt (a * a + b * b);
    fit.frequency = omega / (2.0 * kPi);
    // Signal power is amplitude² / 2: amplitude 0.5 gives 0.125, and a residual of 1.25e-7 then
    // gives 60 dB. An exact fit reports 400.
    fit.snrDb = residual > 0.0 ? 10.0 * std::log10 (signal / residual) : 400.0;
    return fit;
}

double levelDbfs (const std::vector<float>& samples, std::size_t start, std::size_t count)
{
    if (count == 0 || start + count > samples.size())
        return -400.0;
    double sum = 0.0;
    for (std::size_t i = start; i < start + count; ++i)
        sum += static_cast<double> (samples[i]) * samples[i];
    const double rms = std::sqrt (sum / static_cast<double> (count));
    // Scaling the RMS by √2 makes a full-scale sine read 0 dB, while amplitude 0.5 reads about
    // −6.02 dB. Empty ranges, ranges past the end and silence give −400.
    return rms > 0.0 ? 20.0 * std::log10 (rms * std::sqrt (2.0)) : -400.0;
}

ClockSummary summariseClock (const std::vector<BlockTrace>& trace, double trueDriftPpm, double tolerancePpm)
{
    ClockSummary s;
    std::size_t first = 0;
    // Entries before the first rendered block are ignored; with none rendered, all figures keep
    // their defaults.
    while (first < trace.size() && ! trace[first].rendered)
        ++first;
    if (first >= trace.size())
        return s;

    const double startTime = trace[first].nominalTime;
    double lastOutside = 0.0;
    bool everInside = false;
    for (std::size_t i = first; i < trace.size(); ++i)
    {
        const double error = trace[i].correctionPpm - trueDriftPpm;
        if (std::abs (error) > tolerancePpm)
        {
            // Lock time is the last time outside tolerance, counted from the first render. If the
            // final entry is inside tolerance that time is reported (0 if it never left),
            // otherwise −1.
            lastOutside = trace[i].nominalTime - startTime;
            // Overshoot counts only excursions after the correction has been within tolerance at
            // least once.
            if (everInside)
                s.overshootPpm = std::max (s.overshootPpm, std::abs (error));
        }
        else
        {
            everInside = true;
        }
    }
    const bool lockedAtEnd = std::abs (trace.back().correctionPpm - trueDriftPpm) <= tolerancePpm;
    s.lockSeconds = lockedAtEnd ? lastOutside : -1.0;

    // The last quarter of the rendered part: with first at 10 and 410 entries it starts at 10 +
    // 300 = 310.
    const std::size_t quarter = first + (trace.size() - first) * 3 / 4;
    double sum = 0.0, sumSquares = 0.0;
    std::size_t count = 0;
    for (std::size_t i = quarter; i < trace.size(); ++i)
    {
        const double error = trace[i].correctionPpm - trueDriftPpm;
        sum += error;
        sumSquares += error * error;
        ++count;
        // Step wobble starts from the quarter's second entry, so every difference lies within the
        // quarter.
        if (i > quarter)
            s.stepWobblePpm = std::max (s.stepWobblePpm, std::abs (trace[i].correctionPpm - trace[i - 1].correctionPpm));
    }
    if (count > 0)
    {
        s.steadyErrorPpm = sum / static_cast<double> (count);
        // Standard deviation of the error, which equals that of the correction, computed as mean
        // square minus squared mean and clamped at zero.
        s.wobblePpm = std::sqrt (std::max (0.0, sumSquares / static_cast<double> (count) - s.steadyErrorPpm * s.steadyErrorPpm));
    }
    return s;
}

} // namespace corvale::simulation
