/*
 * Tests the editor's static text builders without opening a window. It covers status line and
 * guidance per acquisition phase, the breathing receiving light, and error guidance chosen from
 * the status message. It also covers latency-mode guidance, tooltip and Live confirmation per
 * verdict, the diagnostics report and the support link. Each builder takes a snapshot or
 * diagnostics value assembled here, so every expected string depends only on the fields the test
 * sets.
 */
#include "editor/EditorPalette.h"
#include "editor/FeasibilityPluginEditor.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

using Editor = FeasibilityPluginEditor;
using Phase = FeasibilityAcquisitionPhase;
using Verdict = LatencyComparisonVerdict;
using namespace EditorPalette;

// One device, usb, named Desk Mic with two inputs. The selected uid defaults to usb so guidance
// can name the device; another or an empty uid exercises the fallbacks.
ProductionPluginRuntimeSnapshot snapshotIn (Phase phase, const juce::String& uid = "usb",
                                            const juce::String& message = {})
{
    ProductionPluginRuntimeSnapshot s;
    s.projectState.selectedDeviceUid = uid;
    s.acquisition.phase = phase;
    s.acquisition.statusMessage = message;
    FeasibilityInputDevice device;
    device.uid = "usb";
    device.name = "Desk Mic";
    device.inputChannelCount = 2;
    s.acquisition.devices = { device };
    return s;
}

TEST (EditorStatus, TextColourAndGuidanceForEveryPhase)
{
    // Stopped-like states use red at 0.78 alpha, transitional ones light grey at 0.82, and
    // failures full red.
    const auto dim = redColour.withAlpha (0.78f);
    const auto grey = juce::Colours::lightgrey.withAlpha (0.82f);
    struct Case
    {
        int phase;
        const char* text;
        juce::Colour colour;
        juce::String guidance;
    };
    // Phases are raw values cast to the enum, so the table pins each value's text. The last row
    // uses a value beyond those listed and expects the dimmed generic text without the Diagnostics
    // hint.
    const Case cases[] = {
        { 0, "Stopped", dim, "The selected device is ready to start." },
        { 1, "Stopped", dim, "The selected device is ready to start." },
        { 2, "Device unavailable", redColour, "Reconnect the selected device or choose another." },
        { 4, "Opening device...", grey, "Starting the selected input device." },
        { 5, "Waiting for device...", grey, "The selected device has not started sending audio." },
        { 7, "Stopped", dim, "The selected device is ready to start." },
        { 8, "Audio input suspended", dim, "Start audio input to resume." },
        { 9, "Device disconnected", redColour, "Reconnect the device, then start audio input again." },
        { 10, "Audio input in use", redColour, "Stop audio input in the other instance, then try again." },
        { 11, "Audio input unavailable", redColour,
          "Check the selected device and try again. Details are available in Diagnostics." },
        { 42, "Audio input unavailable", dim, "Check the selected device and try again." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.phase);
        const auto phase = static_cast<Phase> (c.phase);
        // Time 0 is passed; only the Active light is shown below to vary with time.
        const auto line = Editor::statusLineFor (phase, 0.0);
        EXPECT_EQ (line.text, c.text);
        EXPECT_EQ (line.colour, c.colour);
        EXPECT_EQ (Editor::statusGuidance (snapshotIn (phase)), c.guidance);
    }

    EXPECT_EQ (Editor::statusLineFor (Phase::RequestingPermission, 0.0).colour, amberColour);
    // An empty selected uid asks for a device.
    EXPECT_EQ (Editor::statusGuidance (snapshotIn (Phase::Inactive, {})), "Select an input device to continue.");
    EXPECT_EQ (Editor::statusGuidance (snapshotIn (Phase::Active)), "Receiving audio from Desk Mic.");
    // A selected uid matching no listed device falls back to a generic name.
    EXPECT_EQ (Editor::statusGuidance (snapshotIn (Phase::Active, "gone")), "Receiving audio from the selected device.");
}

TEST (EditorStatus, ReceivingLightBreathesBetween82And100Percent)
{
    float lowest = 1.0f, highest = 0.0f;
    // Samples every 7 time units across 1000 from a large offset. The lowest alpha must fall in
    // 0.81 to 0.84 and the highest exceed 0.99, so the light swings across the whole range.
    for (double t = 0.0; t < 1000.0; t += 7.0)
    {
        const auto line = Editor::statusLineFor (Phase::Active, 123456.0 + t);
        EXPECT_EQ (line.text, "Receiving");
        // Only alpha varies; the hue stays exactly green.
        EXPECT_EQ (line.colour.withAlpha (1.0f), greenColour);
        lowest = std::min (lowest, line.colour.getFloatAlpha());
        highest = std::max (highest, line.colour.getFloatAlpha());
    }
    EXPECT_GE (lowest, 0.81f);
    EXPECT_LT (lowest, 0.84f);
    EXPECT_GT (highest, 0.99f);
}

TEST (EditorStatus, ErrorGuidanceTakesTheFirstMatchingRow)
{
    struct Case
    {
        const char* message;
        juce::String guidance;
    };
    const juce::String listFailed = "The device list could not be loaded. Refresh and try again.";
    const juce::String channels = "Choose available physical channels, then try again.";
    const juce::String stopped = "The device stopped sending audio. Check its connection and try again.";
    // Rows are tried in order and matched without regard to case. A message naming both buffer
    // size and sample rate gets buffer advice, and a refused rate with permission gets permission
    // advice.
    const Case cases[] = {
        { "Sample rate refused: PERMISSION denied.",
          "Check that your user may use the audio device, for example through the audio group, then try again." },
        { "Device refresh failed. No card.", listFailed },
        { "Device inventory exceeds the bounded Corvale limits.", listFailed },
        { "Enable rejected because the selected device has no usable input channels.",
          "The selected device has no available input channels." },
        { "The buffer size and the sample rate were refused.", "Choose a buffer size supported by the selected device." },
        { "The device does not run at the requested sample rate.",
          "Choose a sample rate supported by the selected device." },
        { "The physical-channel selection is invalid.", channels },
        { "The active input layout differs.", channels },
        { "No callback arrived before the deadline.", stopped },
        { "Device callbacks stopped.", stopped },
        { "Input-device open/start failed. The card went away.",
          "Could not start the selected device. The card went away." },
        { "input-device OPEN/START FAILED.   ", "Could not start the selected device. Check its connection and try again." },
        { "Something else.", "Check the selected device and try again. Details are available in Diagnostics." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        // For an open/start failure the text after the prefix is appended; when only spaces
        // follow, a default second sentence is used.
        EXPECT_EQ (Editor::statusGuidance (snapshotIn (Phase::Error, "usb", c.message)), c.guidance);
    }
}

TEST (EditorStatus, NoGuidanceOnLinuxNamesAnotherPlatform)
{
    std::vector<juce::String> texts;
    // Every phase from 0 to 12 with a permission message, plus three error messages, must avoid
    // naming another platform or its settings.
    for (int phase = 0; phase <= 12; ++phase)
        texts.push_back (Editor::statusGuidance (snapshotIn (static_cast<Phase> (phase), "usb", "permission")));
    for (const auto* message : { "device refresh", "buffer size", "Input-device open/start failed." })
        texts.push_back (Editor::statusGuidance (snapshotIn (Phase::Error, "usb", message)));
    for (const auto& text : texts)
        for (const auto* foreign : { "macOS", "Core Audio", "System Settings" })
            EXPECT_FALSE (text.contains (foreign)) << text;
}

// Builds latency data around a 16.6667 ms Protected delay. Live's delay is that minus the saving,
// and samples use 48 per millisecond. Example: a 5.3333 ms saving gives Live 11.3334 ms and 255
// samples after truncation.
FeasibilityBridgeDiagnostics latencyOf (Verdict verdict, double savingMs, int largestHostBlock = 0,
                                        AudioTransportPolicy applied = AudioTransportPolicy::Protected)
{
    FeasibilityBridgeDiagnostics d;
    // Only the Unavailable verdict marks the data unavailable.
    d.latency.available = verdict != Verdict::Unavailable;
    d.latency.verdict = verdict;
    d.latency.protectedDelayMs = 16.6667;
    d.latency.liveDelayMs = 16.6667 - savingMs;
    d.latency.savingMs = savingMs;
    d.latency.savingSamples = static_cast<int> (savingMs * 48.0);
    d.largestHostBlock = largestHostBlock;
    d.appliedPolicy = applied;
    return d;
}

TEST (EditorLatencyTexts, GuidanceTooltipAndConfirmationPerVerdict)
{
    struct Case
    {
        FeasibilityBridgeDiagnostics diagnostics;
        juce::String guidance, tooltip, confirmation;
    };
    // Confirmations for the milder verdicts end with this warning; the larger-block verdicts use
    // their own recommendation instead.
    const juce::String rare = " Rare larger host processing blocks may cause a brief interruption.";
    const juce::String larger = "Larger host processing blocks have been observed. Protected is recommended. Live may "
                                "cause a brief interruption.";
    const juce::String protectedLine = "Protected - Maximum compatibility. Bridge delay: 16.7 ms.\n";
    // Delays print to one decimal: 16.6667 as 16.7, 11.3334 as 11.3, 15.8667 as 15.9.
    const Case cases[] = {
        { latencyOf (Verdict::Unavailable, 0.0), "",
          "Protected maximises host compatibility. Live may lower monitoring latency after audio input starts.",
          "Live may lower monitoring latency after audio input starts." + rare },
        { latencyOf (Verdict::NoReduction, 0.0), "Protected already provides minimum bridge delay.",
          protectedLine + "Live - Same bridge delay for this setup: 16.7 ms.\nProtected already provides minimum bridge delay.",
          "Live mode does not reduce bridge delay with the current setup. Protected already provides the same bridge "
          "delay." },
        { latencyOf (Verdict::Reduction, 5.3333), "Live saves 5.3 ms of bridge delay.",
          protectedLine + "Live - Low-latency monitoring. Bridge delay: 11.3 ms. Saves 5.3 ms.\nLive saves 5.3 ms of bridge delay.",
          "Live mode will reduce Corvale's bridge delay by 5.3 ms with the current setup." + rare },
        { latencyOf (Verdict::Reduction, 5.3333, 128), "Live saves 5.3 ms of bridge delay.\nNo larger host blocks observed.",
          protectedLine + "Live - Low-latency monitoring. Bridge delay: 11.3 ms. Saves 5.3 ms.\nLive saves 5.3 ms of "
                          "bridge delay.\nNo larger host blocks observed.",
          "Live mode will reduce Corvale's bridge delay by 5.3 ms with the current setup." + rare },
        { latencyOf (Verdict::NegligibleReduction, 0.8), "Live offers only a negligible latency reduction.",
          protectedLine + "Live - Similar bridge delay for this setup: 15.9 ms. Saves 0.8 ms.\nLive offers only a "
                          "negligible latency reduction.",
          "Live offers only a negligible bridge-delay reduction with the current setup." + rare },
        { latencyOf (Verdict::LargerHostBlocksObserved, 5.3333), "Larger host blocks observed.\nProtected is recommended.",
          protectedLine + "Live - Bridge delay: 11.3 ms. Saves 5.3 ms.\nLarger host blocks observed.\nProtected is recommended.",
          larger },
        { latencyOf (Verdict::AutomaticFallback, 5.3333, 512, AudioTransportPolicy::Live),
          "Live encountered larger host blocks.\nReturning to Protected.",
          protectedLine + "Live - Bridge delay: 11.3 ms. Saves 5.3 ms.\nLive encountered larger host blocks.\nReturning "
                          "to Protected.",
          larger },
        { latencyOf (Verdict::AutomaticFallback, 5.3333, 512), "Live encountered larger host blocks.\nReturned to Protected.",
          protectedLine + "Live - Bridge delay: 11.3 ms. Saves 5.3 ms.\nLive encountered larger host blocks.\nReturned "
                          "to Protected.",
          larger },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.guidance);
        // A nonzero largest block such as 128 adds the no-larger-blocks line. AutomaticFallback
        // says Returning while Live is still applied and Returned once Protected is.
        EXPECT_EQ (Editor::latencyModeGuidance (c.diagnostics), c.guidance);
        EXPECT_EQ (Editor::latencyModeTooltip (c.diagnostics), c.tooltip);
        EXPECT_EQ (Editor::liveConfirmationMessage (c.diagnostics), c.confirmation);
    }
}

TEST (EditorDiagnostics, ReportForAFixedSnapshot)
{
    ProductionPluginRuntimeSnapshot s;
    // A fixed snapshot covering every field the report prints.
    s.projectState.selectedDeviceUid = "hw:CARD=USB,DEV=0";
    s.projectState.acquisitionMode = AcquisitionMode::Stereo;
    s.projectState.firstPhysicalChannel = 0;
    s.projectState.secondPhysicalChannel = 1;
    s.projectState.stereoToMonoPolicy = StereoToMonoPolicy::Right;
    s.projectState.transportPolicy = AudioTransportPolicy::Live;
    s.projectState.requestedBufferSize = 128;
    s.projectState.requestedPhysicalSampleRate = 48000.0;
    s.acquisition.phase = Phase::Active;
    s.acquisition.statusMessage = "Input stream active.";
    s.acquisition.openFacts.effectiveBufferSize = 128;
    s.acquisition.openFacts.effectiveSampleRate = 48000.0;
    s.acquisition.openFacts.ownershipNote = "Owned by this instance.";
    s.acquisition.openFacts.livenessStatus = "card removal watch";
    s.acquisition.openFacts.nativeLivenessMonitoringActive = true;
    auto& d = s.acquisition.bridgeDiagnostics;
    d.hostSampleRate = 44100.0;
    d.legacyKernelActive = false;
    d.steadyUnderruns = 1;
    d.transitionUnderruns = 2;
    d.steadyOverruns = 3;
    d.transitionOverruns = 4;
    d.transitionOpen = true;
    d.transitionNumber = 7;
    d.transitionReason = AudioInputStreamTransitionReason::UnexplainedProducerCessation;
    d.confirmedDeviceLosses = 5;
    d.unexplainedProducerCessations = 6;
    d.backlogRecoveries = 8;
    d.backlogDiscardedFrames = 9000;
    s.reportedLatencySamples = 730;
    s.lastRestoreMessage = "Project state restored.";

    // Channels print one-based, rates with one decimal, and the cleared legacy flag as the 20-tap
    // converter. The status message follows a blank line at the end.
    const juce::String expected = "Corvale 1.0.3 Diagnostics\n"
                                  "\n"
                                  "State: "
                                + toString (Phase::Active)
                                + "\nDevice UID: hw:CARD=USB,DEV=0\n"
                                  "Mode: Stereo\n"
                                  "Channels: 1, 2\n"
                                  "Stereo to mono: Right\n"
                                  "Latency mode: Live\n"
                                  "Requested buffer: 128\n"
                                  "Effective buffer: 128\n"
                                  "Requested physical rate: 48000.0 Hz\n"
                                  "Effective physical rate: 48000.0 Hz\n"
                                  "Host rate: 44100.0 Hz\n"
                                  "Converter: Near-unity 20-tap\n"
                                  "Host latency: 730 samples\n"
                                  "Ownership: Owned by this instance.\n"
                                  "Native DeviceIsAlive: active (card removal watch)\n"
                                  "Current-activation underruns (steady/transition): 1/2\n"
                                  "Current-activation overruns (steady/transition): 3/4\n"
                                  "Transition owned/serial/reason: yes/7/"
                                + getTransitionReasonDisplayText (d.transitionReason)
                                + "\nConfirmed device loss/unexplained producer cessation: 5/6\n"
                                  "Backlog recoveries/discarded frames: 8/9000\n"
                                  "Restore: Project state restored.\n"
                                  "\n"
                                  "Input stream active.";
    EXPECT_EQ (Editor::makeDiagnostics (s), expected);
    EXPECT_EQ (toString (Phase::Active), "active");

    s.projectState.acquisitionMode = AcquisitionMode::Mono;
    // Each change alters only its own line: Mono prints one channel, the legacy flag selects the
    // 192-tap converter, and a reason with no display text prints unknown.
    d.legacyKernelActive = true;
    d.transitionReason = static_cast<AudioInputStreamTransitionReason> (200);
    const auto mono = Editor::makeDiagnostics (s);
    EXPECT_TRUE (mono.contains ("\nChannels: 1\n"));
    EXPECT_TRUE (mono.contains ("\nConverter: Legacy arbitrary-rate 192-tap\n"));
    EXPECT_TRUE (mono.contains ("/7/unknown\n"));
}

TEST (EditorSupport, MailLinkCarriesTheSubject)
{
    // The link must use the mail scheme, contain an address separator and end with a
    // percent-encoded subject.
    EXPECT_TRUE (Editor::supportMailUrl().startsWith ("mailto:"));
    EXPECT_TRUE (Editor::supportMailUrl().endsWith ("?subject=Corvale%20Support"));
    EXPECT_TRUE (Editor::supportMailUrl().contains ("@"));
}

} // namespace
} // namespace corvale
