/*
 * Checks the editor panel against a scripted inventory: a two-channel device offering three rates
 * and three buffer sizes, and a four-channel one. Tests open the window through the fixture and
 * pick items with synchronous notifications. They then read back control geometry and visibility,
 * the processor's project state, or the script's open and scan counters. Clicks that post command
 * messages are followed by draining the queue. Further tests cover the confirmation overlay on its
 * own, popup dismissal on window moves, and rendered pictures whose pixels are compared with the
 * palette.
 */
#include "editor/EditorFixture.h"

#include "editor/EditorPalette.h"

namespace corvale
{
namespace
{

using namespace EditorPalette;
using Phase = FeasibilityAcquisitionPhase;

class EditorPanel : public test::EditorFixture
{
};

// What a list shows: its nothing-selected text when no item is selected.
juce::String nothingSelected (const juce::ComboBox& box)
{
    // A real selection comes back wrapped in a marker, so it can never equal a placeholder and a
    // failure shows what was selected.
    return box.getSelectedId() == 0 ? box.getTextWhenNothingSelected() : "(item " + box.getText() + ")";
}

// The status light's centre: its colour over its own halo over the group's panel.
juce::Colour lightOver (juce::Colour background, juce::Colour light)
{
    // Example: red at 0.78 alpha is first laid on the panel at 0.78 × 0.2 = 0.156 alpha, then
    // again at 0.78.
    return background.overlaidWith (light.withMultipliedAlpha (0.2f)).overlaidWith (light);
}

TEST_F (EditorPanel, HeightFollowsTheViewAndTheOutputBus)
{
    struct Case
    {
        int outputChannels;
        AcquisitionMode mode;
        bool diagnostics;
        int height;
        bool secondChannel, fold;
    };
    // At the default 463 the input group ends at 411 and the support button at 448, 15 above the
    // edge. A stereo pair folded into a mono output adds 51 for the fold row, and the diagnostics
    // view is 460.
    const Case cases[] = {
        { 2, AcquisitionMode::Mono, false, 463, false, false },
        { 2, AcquisitionMode::Stereo, false, 463, true, false },
        { 1, AcquisitionMode::Stereo, false, 514, true, true },
        { 1, AcquisitionMode::Mono, false, 463, false, false },
        { 1, AcquisitionMode::Stereo, true, 460, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.height);
        // The layout is set before the window opens, so each case's editor starts on its own
        // output bus.
        setOutputChannels (c.outputChannels);
        auto& e = openEditor();
        choose (e.deviceBox, 1);
        // Mode ids: 1 is Mono, 2 is Stereo.
        choose (e.modeBox, c.mode == AcquisitionMode::Stereo ? 2 : 1);
        if (c.diagnostics)
            e.showDiagnostics (true);

        EXPECT_EQ (e.getWidth(), 420);
        EXPECT_EQ (e.getHeight(), c.height);
        EXPECT_EQ (e.secondChannelBox.isVisible(), c.secondChannel);
        EXPECT_EQ (e.stereoToMonoBox.isVisible(), c.fold);
        EXPECT_EQ (e.diagnosticsText.isVisible(), c.diagnostics);
        EXPECT_EQ (e.deviceBox.isVisible(), ! c.diagnostics);
        EXPECT_TRUE (e.supportButton.isVisible());
        // The lowest control ends where the group's inner margin begins.
        if (! c.diagnostics)
        {
            const auto* lowest = c.fold ? static_cast<juce::Component*> (&e.stereoToMonoBox) : &e.latencyGuidanceLabel;
            // Example: the group ends at 144 + 267 = 411 and the guidance label at 369 + 34 = 403,
            // leaving 8.
            EXPECT_EQ (e.inputGroup.getBottom() - lowest->getBottom(), 8);
            // Right-aligned 14 from the 420 edge (338 + 68 = 406) and 15 above the bottom.
            EXPECT_EQ (e.supportButton.getBounds(), juce::Rectangle<int> (338, c.height - 43, 68, 28));
        }
        editor.reset();
        // The mode lives in the processor and outlasts the editor, so it is reset to Mono before
        // the next case opens a window.
        processor->setAcquisitionModeFromUser (AcquisitionMode::Mono);
    }
}

TEST_F (EditorPanel, PanelGeometry)
{
    setOutputChannels (2);
    auto& e = openEditor();
    choose (e.deviceBox, 1);
    choose (e.modeBox, 2);

    // Groups span x 14 to 406, a 14-pixel margin on each side of the 420 width; controls sit a
    // further 14 in, from 28 to 392.
    EXPECT_EQ (e.titleLabel.getBounds(), juce::Rectangle<int> (62, 25, 344, 30));
    EXPECT_EQ (e.statusGroup.getBounds(), juce::Rectangle<int> (14, 74, 392, 62));
    EXPECT_EQ (e.startStopButton.getBounds(), juce::Rectangle<int> (254, 91, 140, 28));
    EXPECT_EQ (e.statusIndicator.getBounds(), juce::Rectangle<int> (28, 82, 14, 14));
    EXPECT_EQ (e.statusLabel.getBounds(), juce::Rectangle<int> (44, 78, 198, 22));
    EXPECT_EQ (e.inputGroup.getBounds(), juce::Rectangle<int> (14, 144, 392, 267));
    EXPECT_EQ (e.refreshButton.getBounds(), juce::Rectangle<int> (334, 153, 58, 23));
    EXPECT_EQ (e.deviceBox.getBounds(), juce::Rectangle<int> (28, 181, 364, 30));

    // Two columns of 176 with a gap of 12.
    EXPECT_EQ (e.modeBox.getBounds(), juce::Rectangle<int> (28, 233, 176, 29));
    // The second column starts at 28 + 176 + 12 = 216.
    EXPECT_EQ (e.rateBox.getBounds(), juce::Rectangle<int> (216, 233, 176, 29));
    EXPECT_EQ (e.modeLabel.getBounds(), juce::Rectangle<int> (28, 218, 176, 12));
    // In stereo the first column holds two channel boxes of 84 with an 8 gap: 28 + 84 + 8 = 120.
    EXPECT_EQ (e.firstChannelBox.getBounds(), juce::Rectangle<int> (28, 284, 84, 29));
    EXPECT_EQ (e.secondChannelBox.getBounds(), juce::Rectangle<int> (120, 284, 84, 29));
    EXPECT_EQ (e.bufferBox.getBounds(), juce::Rectangle<int> (216, 284, 176, 29));
    EXPECT_EQ (e.latencyModeBox.getBounds(), juce::Rectangle<int> (28, 335, 364, 29));
    EXPECT_EQ (e.latencyGuidanceLabel.getBounds(), juce::Rectangle<int> (28, 369, 364, 34));
    // The overlay is sized to the whole editor even while hidden.
    EXPECT_EQ (e.confirmationOverlay.getBounds(), e.getLocalBounds());

    choose (e.modeBox, 1);
    // In mono the single channel box takes the whole column, and the second gets empty bounds, not
    // just hidden.
    EXPECT_EQ (e.firstChannelBox.getBounds(), juce::Rectangle<int> (28, 284, 176, 29));
    EXPECT_TRUE (e.secondChannelBox.getBounds().isEmpty());

    e.showDiagnostics (true);
    // The diagnostics view starts at the status group's y of 74 and gives the device controls
    // empty bounds.
    EXPECT_EQ (e.backButton.getBounds(), juce::Rectangle<int> (14, 74, 72, 36));
    EXPECT_EQ (e.diagnosticsTitle.getBounds(), juce::Rectangle<int> (96, 74, 310, 36));
    EXPECT_EQ (e.diagnosticsText.getBounds(), juce::Rectangle<int> (15, 119, 390, 288));
    EXPECT_TRUE (e.deviceBox.getBounds().isEmpty());
}

TEST_F (EditorPanel, NothingSelectedTexts)
{
    auto& e = openEditor();
    // Items show the device name and input count; item 0 has id 1.
    EXPECT_EQ (e.deviceBox.getNumItems(), 2);
    EXPECT_EQ (e.deviceBox.getItemText (0), "Device usb  (2 in)");
    EXPECT_EQ (nothingSelected (e.deviceBox), "Select a device");
    // Rate and buffer lists ask for a device until one is chosen, and Start stays disabled.
    EXPECT_EQ (nothingSelected (e.rateBox), "Select device");
    EXPECT_EQ (nothingSelected (e.bufferBox), "Select device");
    EXPECT_FALSE (e.startStopButton.isEnabled());

    choose (e.deviceBox, 1);
    EXPECT_EQ (e.firstChannelBox.getNumItems(), 2);
    // The usb device's third rate has id 4 though it sits at index 2, so rate ids are not list
    // positions.
    EXPECT_EQ (e.rateBox.getNumItems(), 3);
    EXPECT_EQ (e.rateBox.getItemText (2), "96 kHz");
    EXPECT_EQ (e.rateBox.getItemId (2), 4);
    EXPECT_EQ (e.bufferBox.getItemText (1), "128 frames");
    // Buffer ids are frame counts plus one: 128 frames is 129, already selected once the device is
    // chosen.
    EXPECT_EQ (e.bufferBox.getSelectedId(), 129);
    EXPECT_TRUE (e.startStopButton.isEnabled());

    // The saved device is gone from the inventory.
    script->devices = { test::makeDevice ("quad", 4) };
    e.refreshButton.triggerClick();
    // Refresh posts its work as a message, which must be drained before the lists change.
    test::dispatchPendingMessages();
    // With the saved device gone, the lists report the saved value unavailable instead of asking
    // for a choice, and the channel list empties. Start stays enabled.
    EXPECT_EQ (nothingSelected (e.deviceBox), "Saved device unavailable");
    EXPECT_EQ (e.firstChannelBox.getNumItems(), 0);
    EXPECT_EQ (nothingSelected (e.rateBox), "Saved rate unavailable");
    EXPECT_EQ (nothingSelected (e.bufferBox), "Saved buffer unavailable");
    EXPECT_TRUE (e.startStopButton.isEnabled());
    EXPECT_EQ (e.statusLabel.getText(), "Device unavailable");
}

TEST_F (EditorPanel, RequestedRateWithinHalfAHertzSelectsItsItem)
{
    auto& e = openEditor();
    choose (e.deviceBox, 1);
    // Example: 48000.3 is within half a hertz of 48000 and selects id 2; exactly 96000 selects id
    // 4.
    for (const auto& [rate, id] : { std::pair { 48000.3, 2 }, { 96000.0, 4 }, { 44100.0, 1 } })
    {
        auto state = processor->getProjectState();
        state.requestedPhysicalSampleRate = rate;
        processor->setProjectStateIntent (state);
        // Each new intent is read back into the lists by a refresh that does not force a rebuild.
        e.refresh (false);
        EXPECT_EQ (e.rateBox.getSelectedId(), id) << rate;
    }
    // A buffer size the device does not offer shows the nothing-selected text; the intent keeps it.
    auto state = processor->getProjectState();
    // 512 is not among the device's buffer sizes, yet the intent accepts and keeps it while the
    // list shows nothing selected.
    state.requestedBufferSize = 512;
    ASSERT_TRUE (processor->setProjectStateIntent (state));
    e.refresh (false);
    EXPECT_EQ (nothingSelected (e.bufferBox), "Saved buffer unavailable");
    EXPECT_EQ (processor->getProjectState().requestedBufferSize, 512);
}

TEST_F (EditorPanel, ChoicesAreRebuiltOnlyWhenTheRevisionMoves)
{
    auto& e = openEditor();
    e.deviceBox.addItem ("marker", 99); // stands for a list the user has open
    e.refresh (false);
    // Index 2 follows the two scripted devices; with the revision unchanged the extra item stays.
    EXPECT_EQ (e.deviceBox.indexOfItemId (99), 2);

    processor->refreshAcquisitionDevices(); // a new inventory
    // The inventory revision has moved, so the list is rebuilt and the extra item is gone.
    e.refresh (false);
    EXPECT_EQ (e.deviceBox.indexOfItemId (99), -1);

    e.deviceBox.addItem ("marker", 99);
    // Passing true rebuilds even at an unchanged revision.
    e.refresh (true);
    EXPECT_EQ (e.deviceBox.indexOfItemId (99), -1);
}

TEST_F (EditorPanel, ControlsBecomeTheProcessorsOperations)
{
    auto& e = openEditor();
    // Item 2 is the second scripted device, quad.
    choose (e.deviceBox, 2);
    EXPECT_EQ (processor->getProjectState().selectedDeviceUid, "quad");
    choose (e.modeBox, 2);
    choose (e.firstChannelBox, 3);
    choose (e.secondChannelBox, 4);
    // Channel ids are channels plus one: ids 3 and 4 store channels 2 and 3.
    EXPECT_EQ (processor->getProjectState().firstPhysicalChannel, 2);
    EXPECT_EQ (processor->getProjectState().secondPhysicalChannel, 3);
    choose (e.bufferBox, 65);
    // Buffer id 65 stores 64 frames.
    EXPECT_EQ (processor->getProjectState().requestedBufferSize, 64);
    choose (e.stereoToMonoBox, 2);
    // Id 2 in the fold list is Right; id 1 later in the file is Left.
    EXPECT_EQ (processor->getProjectState().stereoToMonoPolicy, StereoToMonoPolicy::Right);

    e.startStopButton.triggerClick();
    test::dispatchPendingMessages();
    // The backend is opened exactly once, after the click's message is drained.
    EXPECT_EQ (script->openCount, 1);
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);
    EXPECT_EQ (e.startStopButton.getButtonText(), "Stop");

    e.startStopButton.triggerClick();
    test::dispatchPendingMessages();
    EXPECT_FALSE (processor->getProjectState().acquisitionIntentEnabled);
    EXPECT_EQ (e.startStopButton.getButtonText(), "Start");
}

TEST_F (EditorPanel, AFoldChangeWhileRunningLeavesTheDeviceAlone)
{
    setOutputChannels (1);
    auto& e = openEditor();
    choose (e.deviceBox, 1);
    choose (e.modeBox, 2);
    ASSERT_TRUE (processor->requestAcquisitionEnabledFromUser (true));
    // The processor's timer callback is called directly to advance acquisition without a running
    // message loop.
    processor->timerCallback();
    const auto before = processor->getAcquisitionSnapshot();
    ASSERT_TRUE (isEngagedPhase (before.phase));
    // The scan counter is kept so any re-enumeration caused by the fold change would show.
    const auto scans = script->enumerationCount;

    choose (e.stereoToMonoBox, 1);
    const auto after = processor->getAcquisitionSnapshot();
    EXPECT_EQ (processor->getProjectState().stereoToMonoPolicy, StereoToMonoPolicy::Left);
    // A fold change must not touch the stream: phase, status message and intent match their values
    // before it.
    EXPECT_EQ (after.phase, before.phase);
    EXPECT_EQ (after.statusMessage, before.statusMessage);
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);
    EXPECT_EQ (script->enumerationCount, scans);

    // Idle, a channel change does not rescan either; only a new device needs the inventory.
    processor->requestAcquisitionEnabledFromUser (false);
    // Channel ids 2 and 1 map to channels 1 and 0.
    choose (e.firstChannelBox, 2);
    choose (e.secondChannelBox, 1);
    EXPECT_EQ (script->enumerationCount, scans);
}

TEST_F (EditorPanel, ReopeningWhileRunningKeepsTheStatus)
{
    openEditor();
    processor->selectAcquisitionDeviceFromUser ("usb");
    ASSERT_TRUE (processor->requestAcquisitionEnabledFromUser (true));
    const auto before = processor->getAcquisitionSnapshot();
    editor.reset();
    auto& e = openEditor();
    // The new editor on the same processor finds the stream's status unchanged and shows Stop.
    EXPECT_EQ (processor->getAcquisitionSnapshot().statusMessage, before.statusMessage);
    EXPECT_EQ (e.startStopButton.getButtonText(), "Stop");
}

TEST_F (EditorPanel, LiveIsRequestedOnlyAfterConfirmation)
{
    auto& e = openEditor();
    auto& overlay = e.confirmationOverlay;

    // Picking Live (id 2) opens the overlay instead of applying it.
    choose (e.latencyModeBox, 2);
    ASSERT_TRUE (overlay.isVisible());
    EXPECT_EQ (overlay.titleLabel.getText(), "Use Live mode?");
    EXPECT_EQ (overlay.confirmButton.getButtonText(), "Use Live");
    overlay.cancelButton.triggerClick();
    test::dispatchPendingMessages();
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_EQ (processor->getProjectState().transportPolicy, AudioTransportPolicy::Protected);
    // Cancel also returns the list to the current policy's text.
    EXPECT_EQ (e.latencyModeBox.getText(), "Protected");

    choose (e.latencyModeBox, 2);
    // Escape cancels while the overlay shows and is not consumed once it is hidden.
    EXPECT_TRUE (overlay.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_EQ (processor->getProjectState().transportPolicy, AudioTransportPolicy::Protected);
    EXPECT_FALSE (overlay.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));

    choose (e.latencyModeBox, 2);
    overlay.confirmButton.triggerClick();
    test::dispatchPendingMessages();
    EXPECT_EQ (processor->getProjectState().transportPolicy, AudioTransportPolicy::Live);
    EXPECT_EQ (e.latencyModeBox.getText(), "Live");

    choose (e.latencyModeBox, 2); // already Live: nothing to confirm
    EXPECT_FALSE (overlay.isVisible());
    choose (e.latencyModeBox, 1);
    EXPECT_EQ (processor->getProjectState().transportPolicy, AudioTransportPolicy::Protected);
}

TEST (ConfirmationOverlayTest, AnswersOnceAndRefusesASecondDialog)
{
    // Needs only the GUI initialiser, not a processor.
    juce::ScopedJuceInitialiser_GUI gui;
    ConfirmationOverlay overlay;
    overlay.setSize (300, 200);

    std::vector<bool> answers;
    overlay.show ("Title", "Message", "OK", [&] (bool a) { answers.push_back (a); });
    // A 300 × 200 overlay insets its panel by 20 on each side.
    EXPECT_EQ (overlay.panelBounds, juce::Rectangle<int> (20, 20, 260, 160));
    // Buttons sit 22 from the panel's right and 18 above its bottom: cancel spans 174 to 258, and
    // confirm ends at 166, 8 short of cancel.
    EXPECT_EQ (overlay.cancelButton.getBounds(), juce::Rectangle<int> (174, 130, 84, 32));
    EXPECT_EQ (overlay.confirmButton.getBounds(), juce::Rectangle<int> (46, 130, 120, 32));

    bool second = true;
    // A second show while one is open is refused at once with false, and the first dialog's texts
    // stay.
    overlay.show ("Other", "Other", "Other", [&] (bool a) { second = a; });
    EXPECT_FALSE (second);
    EXPECT_EQ (overlay.titleLabel.getText(), "Title");

    // The first answer is delivered once; resolving the hidden overlay again adds nothing.
    overlay.resolve (true);
    overlay.resolve (false); // hidden by now: nothing more
    EXPECT_EQ (answers, std::vector<bool> { true });
}

TEST_F (EditorPanel, MovingTheWindowClosesPopups)
{
    auto& e = openEditor();
    e.popupOpening (true);
    // The generation is captured so a later close can be seen as an increase.
    const auto generation = e.getPopupGeneration();
    EXPECT_TRUE (e.popupWatcher.isTimerRunning());
    EXPECT_TRUE (e.isPopupMenuOpen());

    e.setSize (e.getWidth(), e.getHeight()); // not a move
    EXPECT_TRUE (e.isPopupMenuOpen());
    // A one-pixel move closes the popup, stops the watcher and raises the generation.
    e.setTopLeftPosition (e.getX() + 1, e.getY());
    EXPECT_FALSE (e.isPopupMenuOpen());
    EXPECT_FALSE (e.popupWatcher.isTimerRunning());
    EXPECT_GT (e.getPopupGeneration(), generation);

    // A move the component is not told of is found by the 60 Hz poll.
    e.popupOpening (false);
    // Shifting the stored anchor makes the next poll see the window away from where the popup
    // opened.
    e.popupWatcher.popupAnchor += juce::Point<int> (0, 1);
    e.popupWatcher.timerCallback();
    EXPECT_FALSE (e.popupWatcher.isTimerRunning());
}

TEST_F (EditorPanel, PicturesOfThePanel)
{
    auto& e = openEditor();
    choose (e.deviceBox, 1);
    auto stopped = render();
    test::savePicture (stopped, "panel-stopped");
    // The corner at (3, 3) is plain background within a tolerance of 2.
    EXPECT_TRUE (test::closeTo (stopped.getPixelAt (3, 3), backgroundColour, 2));
    // (35, 89) is the centre of the 14-pixel light at (28, 82); stopped shows red at 0.78 alpha.
    EXPECT_TRUE (test::closeTo (stopped.getPixelAt (35, 89), lightOver (panelColour, redColour.withAlpha (0.78f))));
    EXPECT_TRUE (test::somethingDrawnIn (stopped, e.titleLabel.getBounds(), backgroundColour));
    EXPECT_TRUE (test::somethingDrawnIn (stopped, e.statusLabel.getBounds(), panelColour));
    EXPECT_TRUE (test::somethingDrawnIn (stopped, { 14, 14, 40, 52 }, backgroundColour)); // the icon

    // The next scan fails, which turns the light full red and shows the list-failure guidance.
    script->enumeration = juce::Result::fail ("No card answered.");
    e.refreshButton.triggerClick();
    test::dispatchPendingMessages();
    EXPECT_EQ (e.guidanceLabel.getText(), "The device list could not be loaded. Refresh and try again.");
    auto error = render();
    test::savePicture (error, "panel-error");
    EXPECT_TRUE (test::closeTo (error.getPixelAt (35, 89), lightOver (panelColour, redColour)));
    EXPECT_TRUE (test::somethingDrawnIn (error, e.guidanceLabel.getBounds(), panelColour));

    choose (e.latencyModeBox, 2);
    auto overlay = render();
    test::savePicture (overlay, "panel-live-confirmation");
    const auto panel = e.confirmationOverlay.panelBounds;
    EXPECT_TRUE (test::closeTo (overlay.getPixelAt (panel.getX() + 10, panel.getBottom() - 5), panelColour, 3));
    // Outside the dialog panel the window is darkened: the background blended 68% toward black,
    // within 3.
    EXPECT_TRUE (test::closeTo (overlay.getPixelAt (3, 3), backgroundColour.interpolatedWith (juce::Colours::black, 0.68f), 3));
    EXPECT_TRUE (test::somethingDrawnIn (overlay, e.confirmationOverlay.messageLabel.getBounds(), panelColour));
    // Answered no, so the policy stays and the overlay is hidden before the diagnostics picture.
    e.confirmationOverlay.resolve (false);

    // Support action 2 opens the diagnostics view, 460 high.
    e.performSupportAction (2);
    auto diagnostics = render();
    test::savePicture (diagnostics, "diagnostics");
    EXPECT_EQ (diagnostics.getHeight(), 460);
    EXPECT_TRUE (e.diagnosticsText.getText().startsWith ("Corvale 1.0.3 Diagnostics"));
    // Text must be drawn over the given dark colour, inset by 4 to skip the border.
    EXPECT_TRUE (test::somethingDrawnIn (diagnostics, e.diagnosticsText.getBounds().reduced (4), juce::Colour (0xff10151a)));
    e.backButton.triggerClick();
    test::dispatchPendingMessages();
    // Back returns to the normal 463-pixel panel.
    EXPECT_EQ (e.getHeight(), 463);
}

} // namespace
} // namespace corvale
