/*
 * Drives the real editor against the production processor while a test device plays a tone. SetUp
 * starts the device and prepares the processor the way a host would. runUntil then alternates
 * draining the message queue with processBlock calls until the window reports reception. The
 * single test starts acquisition from the panel and checks the text, toggle, light colour and a
 * rendered pixel. It closes the window mid-stream to show frames still flow, reopens it to find
 * the same selections, then stops from the panel.
 */
#include "editor/EditorFixture.h"

#include "editor/EditorPalette.h"
#include "support/TestDevice.h"

#include <chrono>
#include <thread>

namespace corvale
{
namespace
{

using Phase = FeasibilityAcquisitionPhase;
using namespace EditorPalette;

// The window on the production processor, acquiring the test device while the test plays the
// host: it prepares the processor, feeds it blocks and lets the message thread run its timers.
class EditorOnTestDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The device runs at the 48 kHz the processor is prepared at below; a failed start ends
        // the test with the device's own error instead of a timeout later.
        if (! device.start (48000, 128))
            FAIL() << "test device did not start: " << device.getLastError();
        // Default-constructed, so it acquires through its own production path rather than a
        // scripted backend.
        processor = std::make_unique<FeasibilityPluginProcessor>();
        // Two inputs, two outputs and 256-frame blocks, matching the buffer that runUntil feeds.
        processor->setPlayConfigDetails (2, 2, 48000.0, 256);
        processor->prepareToPlay (48000.0, 256);
    }

    void TearDown() override
    {
        // The editor was built on a reference to the processor, so it is destroyed first.
        editor.reset();
        processor.reset();
    }

    // Runs the host and the message thread until the condition holds or the limit passes.
    template <typename Condition>
    bool runUntil (Condition condition, std::chrono::milliseconds limit = std::chrono::seconds (5))
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // Queued clicks and timer work reach the processor before each host block. The final
            // check after the deadline still counts a condition met during the last sleep.
            test::dispatchPendingMessages();
            processor->processBlock (buffer, midi);
            if (condition())
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return condition();
    }

    void openEditor() { editor = std::make_unique<FeasibilityPluginEditor> (*processor); }

    int testDeviceItemId() const
    {
        // Combo item ids are list positions plus one; 0 means the test device is absent and is
        // also the combo's nothing-selected id.
        const auto devices = processor->getAcquisitionSnapshot().devices;
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].uid == test::TestDevice::uid)
                return static_cast<int> (i) + 1;
        return 0;
    }

    bool receiving() const { return editor->guidanceLabel.getText() == "Receiving audio from Corvale test tone."; }

    juce::ScopedJuceInitialiser_GUI gui;
    test::TestDevice device;
    std::unique_ptr<FeasibilityPluginProcessor> processor;
    std::unique_ptr<FeasibilityPluginEditor> editor;
};

TEST_F (EditorOnTestDevice, StartReceiveStopAndReopenWhileRunning)
{
    openEditor();
    const auto id = testDeviceItemId();
    ASSERT_GT (id, 0) << "the window's device list lacks the test device";
    test::EditorFixture::choose (editor->deviceBox, id);
    // Id 2 in the mode list is Stereo.
    test::EditorFixture::choose (editor->modeBox, 2);
    EXPECT_EQ (editor->deviceBox.getText(), "Corvale test tone  (2 in)");
    ASSERT_TRUE (editor->startStopButton.isEnabled());

    editor->startStopButton.triggerClick();
    ASSERT_TRUE (runUntil ([this] { return receiving(); }))
        << editor->statusLabel.getText() << ": " << processor->getAcquisitionSnapshot().statusMessage;
    EXPECT_EQ (editor->statusLabel.getText(), "Receiving");
    EXPECT_EQ (editor->startStopButton.getButtonText(), "Stop");
    EXPECT_TRUE (editor->startStopButton.getToggleState());
    const auto light = editor->statusIndicator.colour;
    // The hue must be exactly green, while the alpha breathes, so only its lower bound is checked.
    EXPECT_EQ (light.withAlpha (1.0f), greenColour);
    EXPECT_GE (light.getFloatAlpha(), 0.81f);

    auto picture = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    test::savePicture (picture, "panel-receiving");
    const auto centre = editor->statusIndicator.getBounds().getCentre();
    const auto pixel = picture.getPixelAt (centre.x, centre.y);
    // Green must beat red by more than 60 at the light's centre, so the rendered picture shows the
    // receiving state, not only the stored colour.
    EXPECT_GT (pixel.getGreen(), pixel.getRed() + 60) << pixel.toDisplayString (true);

    // The host closes the window mid-stream; acquisition goes on without it.
    editor.reset();
    const auto before = processor->getAcquisitionSnapshot();
    // A condition that never holds runs the host for the full 600 ms while no window exists.
    runUntil ([] { return false; }, std::chrono::milliseconds (600));
    const auto during = processor->getAcquisitionSnapshot();
    EXPECT_EQ (during.phase, Phase::Active);
    EXPECT_GT (during.bridgeDiagnostics.framesWritten, before.bridgeDiagnostics.framesWritten);

    openEditor();
    EXPECT_TRUE (receiving());
    EXPECT_EQ (processor->getAcquisitionSnapshot().statusMessage, during.statusMessage);
    EXPECT_EQ (editor->deviceBox.getSelectedId(), id);
    EXPECT_EQ (editor->modeBox.getSelectedId(), 2);

    editor->startStopButton.triggerClick();
    ASSERT_TRUE (runUntil ([this] { return editor->statusLabel.getText() == "Stopped"; }));
    EXPECT_EQ (editor->startStopButton.getButtonText(), "Start");
    // Stopping from the panel clears the saved intent as well as the running stream.
    EXPECT_FALSE (processor->getProjectState().acquisitionIntentEnabled);
}

} // namespace
} // namespace corvale
