#pragma once

namespace corvale::simulation
{

// What the bridge must reach in the simulator, in one place: the tests fail below these and
// the quality harness prints its figures against them. Each audio figure sits a little below
// what the 192-tap kernel reaches alone at 48000 into 44100 with +200 ppm of drift (106.7,
// 86.7 and 81.6 dB at 1, 10 and 18 kHz; -10.8 dB at 20 kHz; a 23 kHz tone at -138.8 dBFS).
struct QualityThresholds
{
    // The kernel alone at a constant ratio.
    static constexpr double kKernelSnr1kHzDb = 105.0;
    static constexpr double kKernelSnr10kHzDb = 85.0;
    static constexpr double kKernelSnr18kHzDb = 80.0;
    // The bridge without callback jitter, worst window of the run.
    static constexpr double kBridgeSnr1kHzDb = 105.0;
    static constexpr double kBridgeSnr10kHzDb = 85.0;
    static constexpr double kBridgeSnr18kHzDb = 80.0;
    // A tone above the host's Nyquist frequency, what is left of it.
    static constexpr double kResidue23kHzDbfs = -130.0;
    // A 1 kHz sine keeps its level within this much; at 20 kHz the kernel is on its way down.
    static constexpr double kPassbandGainToleranceDb = 0.05;
    static constexpr double kGain20kHzLowestDb = -12.0;
    static constexpr double kGain20kHzHighestDb = -9.5;

    // The worst tenth of windows under callback jitter, against the kernel alone.
    static constexpr double kWorstDecileLossAtHalfMillisecondDb = 6.0;
    static constexpr double kWorstDecileLossAtOneMillisecondDb = 12.0;

    // The clock, counted from the first rendered block; lock: the correction within
    // kLockTolerancePpm of the true drift from then on.
    static constexpr double kLockTolerancePpm = 5.0;
    static constexpr double kLockSeconds = 10.0;
    static constexpr double kOvershootPpm = 10.0;
    static constexpr double kSteadyErrorPpm = 1.0;
    // With a millisecond of callback jitter on each side.
    static constexpr double kJitteredLockSeconds = 20.0;
    static constexpr double kJitteredOvershootPpm = 20.0;
    static constexpr double kJitteredWobblePpm = 2.0;

    // Impulses against the latency the bridge reports.
    static constexpr double kLatencyErrorSeconds = 0.001;
};

} // namespace corvale::simulation
