/*
 * Builds and drives the plug-in window: a status band with start/stop, an input group of drop-down
 * lists, a diagnostics page and a support menu. Each user change calls a processor setter and then
 * refresh. refresh reads a fresh runtime snapshot and rebuilds the choice lists only when forced
 * or when the acquisition revision moved. It then reselects items from the project state without
 * notifications, updates visibility and applies the fixed window size. A timer repeats refresh and
 * stops the popup watcher once nothing is open, and popupGeneration ties each async menu
 * completion to the popup that opened it.
 */
#include "editor/FeasibilityPluginEditor.h"

#include "BinaryData.h"
#include "acquisition/FeasibilityProductSet.h"
#include "editor/EditorPalette.h"
#include "editor/EditorPlatformTexts.h"
#include "editor/UiTypography.h"
#include "plugin/FeasibilityPluginProcessor.h"

#include <cmath>

#ifndef CORVALE_SUPPORT_EMAIL
// A definition supplied by the build takes precedence; the value only forms the support mail link.
#define CORVALE_SUPPORT_EMAIL "support@corvale.audio"
#endif

namespace corvale
{

namespace
{

using namespace EditorPalette;
using W = UiTypography::Weight;
using Phase = FeasibilityAcquisitionPhase;

constexpr int outerMargin = 14;
constexpr int headerHeight = 52;
// The header rule lies at the outer margin plus the header height (14 + 52), which is the header's
// bottom edge.
constexpr int headerLineY = 66;
constexpr int columnGap = 12;
constexpr int doubleRowHeight = 44;
constexpr int fieldLabelHeight = 12;
constexpr int fieldGap = 3;
constexpr int rowGap = 7;

void setUpSectionLabel (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (UiTypography::font (10.5f, W::SemiBold));
    label.setColour (juce::Label::textColourId, juce::Colours::lightgrey.withAlpha (0.75f));
}

void setStyle (juce::Button& button, const char* style)
{
    button.getProperties().set (ProductionLookAndFeel::styleProperty, style);
}

// Stereo-to-mono and the fold's items share their IDs with the policy's value + 1.
StereoToMonoPolicy policyForId (int id)
{
    // IDs 1, 2 and 3 map to Left, Right and SumLR; 0 (nothing selected) falls back to Left, and
    // anything above 2 gives SumLR.
    if (id <= 1)
        return StereoToMonoPolicy::Left;
    return id == 2 ? StereoToMonoPolicy::Right : StereoToMonoPolicy::SumLR;
}

const FeasibilityInputDevice* selectedDevice (const ProductionPluginRuntimeSnapshot& snapshot)
{
    const FeasibilityInputDevice* found = nullptr;
    for (const auto& device : snapshot.acquisition.devices)
        if (device.uid == snapshot.projectState.selectedDeviceUid)
            found = &device; // the last match wins
    // Null when no listed device carries the saved UID.
    return found;
}

// A label strip over a box strip, as every field of the input group is laid out.
void layoutField (juce::Rectangle<int> row, juce::Label& label, juce::Component& box)
{
    // In a 44-pixel double row, the 12-pixel label and the 3-pixel gap leave 29 pixels for the
    // box.
    label.setBounds (row.removeFromTop (fieldLabelHeight));
    row.removeFromTop (fieldGap);
    box.setBounds (row);
}

juce::String oneDecimal (double value)
{
    return juce::String (value, 1);
}

juce::String count (std::uint64_t value)
{
    return juce::String (static_cast<juce::int64> (value));
}

} // namespace

//==============================================================================
FeasibilityPluginEditor::FeasibilityPluginEditor (FeasibilityPluginProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p)
{
    // The look and feel is a member, so the destructor detaches it before it is destroyed.
    setLookAndFeel (&lookAndFeel);
    // Opaque matches paint, which fills the whole bounds with the background colour.
    setOpaque (true);

    int iconSize = 0;
    // A missing resource leaves the icon invalid, and paint then skips drawing it.
    if (const auto* data = BinaryData::getNamedResource ("CorvaleIcon_png", iconSize))
        icon = juce::ImageCache::getFromMemory (data, iconSize);

    setUpControls();

    for (auto* child : std::initializer_list<juce::Component*> {
             &titleLabel, &statusGroup, &statusIndicator, &statusLabel, &guidanceLabel, &startStopButton,
             &inputGroup, &inputDeviceHeader, &refreshButton, &deviceBox, &modeLabel, &modeBox, &channelsLabel,
             &firstChannelBox, &secondChannelBox, &rateLabel, &rateBox, &bufferLabel, &bufferBox, &stereoToMonoLabel,
             &stereoToMonoBox, &latencyModeLabel, &latencyModeBox, &latencyGuidanceLabel, &backButton,
             &diagnosticsTitle, &diagnosticsText, &supportButton, &confirmationOverlay })
        addAndMakeVisible (child);
    // The loop above made the overlay visible as well; it stays hidden until show opens it.
    confirmationOverlay.setVisible (false);

    // Opening the window lists the devices afresh, unless one is running: a scan would be
    // refused then, and its refusal would replace the running status.
    if (! isEngagedPhase (processor.getAcquisitionSnapshot().phase))
        processor.refreshAcquisitionDevices();
    // Forced, so the device and channel lists are built whatever revision is stored.
    refresh (true);
    // Starts on the main page; this also settles visibility and sets the window size.
    showDiagnostics (false);
    startTimerHz (refreshHz);
}

FeasibilityPluginEditor::~FeasibilityPluginEditor()
{
    // Stopping the timer first means no refresh runs while the editor is being torn down.
    stopTimer();
    // A menu completion still on its way must find nothing of ours open.
    dismissPopups();
    setLookAndFeel (nullptr);
}

void FeasibilityPluginEditor::setUpControls()
{
    for (auto* label : { &titleLabel, &statusLabel, &guidanceLabel, &modeLabel, &channelsLabel, &rateLabel,
                         &bufferLabel, &stereoToMonoLabel, &latencyModeLabel, &latencyGuidanceLabel, &diagnosticsTitle })
        label->setJustificationType (juce::Justification::centredLeft);

    titleLabel.setText ("Corvale", juce::dontSendNotification);
    titleLabel.setFont (UiTypography::font (21.0f, W::SemiBold));
    titleLabel.setColour (juce::Label::textColourId, purpleColour);

    // The group frames lie behind the controls and pass every click through to them.
    for (auto* group : { &statusGroup, &inputGroup })
        group->setInterceptsMouseClicks (false, false);
    statusLabel.setFont (UiTypography::font (18.0f, W::SemiBold));
    guidanceLabel.setFont (UiTypography::font (13.5f, W::Regular));
    guidanceLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey.withAlpha (0.8f));
    // The guidance text may squeeze to 78% width before it is truncated.
    guidanceLabel.setMinimumHorizontalScale (0.78f);
    setStyle (startStopButton, "secondary");
    startStopButton.setButtonText ("Start");
    startStopButton.onClick = [this] { startStopClicked(); };

    inputDeviceHeader.title = "INPUT DEVICE";
    inputDeviceHeader.setInterceptsMouseClicks (false, false);
    setStyle (refreshButton, "link");
    refreshButton.onClick = [this] {
        // A user refresh forces the rebuild, so the new scan appears even when the revision did
        // not change.
        processor.refreshAcquisitionDevices();
        refresh (true);
    };
    deviceBox.onChange = [this] {
        const auto snapshot = processor.getProductionRuntimeSnapshot();
        // Item indexes follow snapshot.acquisition.devices, because rebuildDeviceChoices adds one
        // item per device in that order; the bounds check against the fresh snapshot covers a list
        // that changed since the rebuild.
        const auto index = deviceBox.getSelectedItemIndex();
        if (index >= 0 && index < static_cast<int> (snapshot.acquisition.devices.size()))
            processor.selectAcquisitionDeviceFromUser (snapshot.acquisition.devices[static_cast<std::size_t> (index)].uid);
        refresh (true);
    };

    setUpSectionLabel (modeLabel, "MODE");
    modeBox.addItem ("Mono", 1);
    modeBox.addItem ("Stereo", 2);
    modeBox.onChange = [this] {
        // Any ID other than 2, including 0 for no selection, chooses Mono.
        processor.setAcquisitionModeFromUser (modeBox.getSelectedId() == 2 ? AcquisitionMode::Stereo
                                                                           : AcquisitionMode::Mono);
        refresh (true);
    };

    setUpSectionLabel (channelsLabel, "CHANNELS");
    firstChannelBox.onChange = [this] { channelsChanged(); };
    secondChannelBox.onChange = [this] { channelsChanged(); };

    setUpSectionLabel (rateLabel, "RATE");
    rateBox.onChange = [this] {
        const auto id = rateBox.getSelectedId();
        // Rate IDs are one more than the index into physicalSampleRateChoices, so 0 (nothing
        // selected) sets nothing.
        if (id >= 1 && id <= static_cast<int> (physicalSampleRateChoices.size()))
            processor.setRequestedPhysicalSampleRateFromUser (physicalSampleRateChoices[static_cast<std::size_t> (id - 1)]);
        // Unforced, so the lists are rebuilt only if this change moved the acquisition revision.
        refresh (false);
    };

    setUpSectionLabel (bufferLabel, "BUFFER");
    bufferBox.onChange = [this] {
        // Buffer IDs are the frame count plus 1, so ID 257 sends 256 and 0 (nothing selected)
        // sends -1.
        processor.setRequestedBufferSizeFromUser (bufferBox.getSelectedId() - 1);
        refresh (false);
    };

    setUpSectionLabel (stereoToMonoLabel, "STEREO TO MONO");
    stereoToMonoBox.addItem ("Left", 1);
    stereoToMonoBox.addItem ("Right", 2);
    stereoToMonoBox.addItem ("Sum L+R (-6 dB)", 3);
    stereoToMonoBox.onChange = [this] {
        processor.setStereoToMonoPolicyFromUser (policyForId (stereoToMonoBox.getSelectedId()));
        refresh (false);
    };

    setUpSectionLabel (latencyModeLabel, "LATENCY MODE");
    latencyModeBox.addItem ("Protected", 1);
    latencyModeBox.addItem ("Live", 2);
    latencyModeBox.setTooltip ("Protected maximises host compatibility. Live may lower monitoring latency; rare "
                               "larger host processing blocks may cause a brief interruption.");
    latencyModeBox.onChange = [this] { latencyModeChanged(); };
    latencyGuidanceLabel.setFont (UiTypography::font (12.5f, W::Regular));
    latencyGuidanceLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey.withAlpha (0.86f));
    // A scale of 1.0 keeps the two-line latency guidance from being squeezed horizontally.
    latencyGuidanceLabel.setMinimumHorizontalScale (1.0f);

    setStyle (backButton, "secondary");
    backButton.onClick = [this] { showDiagnostics (false); };
    diagnosticsTitle.setText ("Diagnostics", juce::dontSendNotification);
    diagnosticsTitle.setFont (UiTypography::font (18.0f, W::SemiBold));
    diagnosticsText.setMultiLine (true, true);
    diagnosticsText.setReadOnly (true);
    diagnosticsText.setScrollbarsShown (true);
    diagnosticsText.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff10151a));
    diagnosticsText.setColour (juce::TextEditor::textColourId, juce::Colours::white.withAlpha (0.9f));
    diagnosticsText.setColour (juce::TextEditor::outlineColourId, borderColour);
    diagnosticsText.setFont (UiTypography::font (11.5f, W::Regular));

    setStyle (supportButton, "secondary");
    supportButton.onClick = [this] { showSupportMenu(); };
}

juce::Array<FamilyComboBox*> FeasibilityPluginEditor::dropDownLists()
{
    // These are all of the window's FamilyComboBoxes; timerCallback and dismissPopups walk this
    // list, so a new list must be added here to be watched and closed.
    return { &deviceBox, &modeBox, &firstChannelBox, &secondChannelBox,
             &rateBox, &bufferBox, &stereoToMonoBox, &latencyModeBox };
}

juce::Array<juce::Component*> FeasibilityPluginEditor::panelControls()
{
    // These are the main-page controls shown and hidden together; the second channel box and the
    // fold row are left out because they also depend on the mode and the output count.
    return { &statusGroup, &statusIndicator, &statusLabel, &guidanceLabel, &startStopButton, &inputGroup,
             &inputDeviceHeader, &refreshButton, &deviceBox, &modeLabel, &modeBox, &channelsLabel,
             &firstChannelBox, &rateLabel, &rateBox, &bufferLabel, &bufferBox, &latencyModeLabel,
             &latencyModeBox, &latencyGuidanceLabel };
}

//==============================================================================
void FeasibilityPluginEditor::channelsChanged()
{
    // Channel IDs are channel + 1, so IDs 0 and 1 both give channel 0; an empty second box in mono
    // mode therefore sends channel 0.
    const auto channelFor = [] (int id) { return id >= 2 ? id - 1 : 0; };
    processor.setPhysicalChannelsFromUser (channelFor (firstChannelBox.getSelectedId()),
                                           channelFor (secondChannelBox.getSelectedId()));
    refresh (false);
}

void FeasibilityPluginEditor::startStopClicked()
{
    const auto phase = processor.getAcquisitionSnapshot().phase;
    // Each phase from the permission request through Stopping counts as running, so a click in any
    // of them asks to disable.
    const bool running = phase == Phase::RequestingPermission || phase == Phase::Opening
                      || phase == Phase::AwaitingCallbacks || phase == Phase::Active || phase == Phase::Stopping;
    processor.requestAcquisitionEnabledFromUser (! running);
    refresh (false);
}

void FeasibilityPluginEditor::latencyModeChanged()
{
    // Any choice other than Live, including no selection, applies Protected at once; only moving
    // to Live asks for confirmation.
    if (latencyModeBox.getSelectedId() != 2)
    {
        processor.setTransportPolicyFromUser (AudioTransportPolicy::Protected);
        refresh (false);
        return;
    }
    // Already Live: there is nothing to confirm, and the box already shows Live.
    if (processor.getProjectState().transportPolicy == AudioTransportPolicy::Live)
        return;

    const auto snapshot = processor.getProductionRuntimeSnapshot();
    // The completion may outlive the editor, so it holds a SafePointer and checks it before use.
    juce::Component::SafePointer<FeasibilityPluginEditor> safeThis (this);
    confirmationOverlay.show ("Use Live mode?", liveConfirmationMessage (snapshot.acquisition.bridgeDiagnostics),
                              "Use Live",
                              [safeThis] (bool confirmed) {
                                  if (safeThis == nullptr)
                                      return;
                                  if (confirmed)
                                      safeThis->processor.setTransportPolicyFromUser (AudioTransportPolicy::Live);
                                  // After a cancel, the refresh puts the box back to the Protected
                                  // that the project still holds.
                                  safeThis->refresh (false);
                              });
}

//==============================================================================
void FeasibilityPluginEditor::timerCallback()
{
    // Once no list is open and no menu is pending, the watcher's timer is stopped, so polling runs
    // only while a popup is up.
    const auto lists = dropDownLists();
    const bool anyListOpen = std::any_of (lists.begin(), lists.end(),
                                          [] (const FamilyComboBox* box) { return box->isPopupActive(); });
    if (popupWatcher.isTimerRunning() && ! anyListOpen && ! popupMenuOpen)
        popupWatcher.stopTimer();
    refresh (false);
}

void FeasibilityPluginEditor::popupOpening (bool menu)
{
    // A list clears the menu flag; only showEditorPopupMenu passes true.
    popupMenuOpen = menu;
    // Each opening bumps the generation, so the completion of an earlier menu cannot stop the
    // watcher armed for this popup.
    ++popupGeneration;
    popupWatcher.arm();
}

void FeasibilityPluginEditor::dismissPopups()
{
    // Clearing the flag and bumping the generation first makes any menu completion still queued
    // leave the watcher alone.
    popupMenuOpen = false;
    ++popupGeneration;
    popupWatcher.stopTimer();
    for (auto* box : dropDownLists())
        box->hidePopup();
    // This closes every active JUCE popup menu, not only those opened by this window.
    juce::PopupMenu::dismissAllActiveMenus();
}

void FeasibilityPluginEditor::showEditorPopupMenu (juce::PopupMenu menu, juce::Component* target,
                                                   std::function<void (int)> callback)
{
    popupOpening (true);
    // Read after popupOpening, so it equals the generation that this menu armed.
    const auto generation = popupGeneration;
    juce::Component::SafePointer<FeasibilityPluginEditor> safeThis (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (target),
                        [safeThis, generation, callback = std::move (callback)] (int result) {
                            if (safeThis == nullptr)
                                return;
                            // A newer list or menu owns the watcher now.
                            if (safeThis->popupGeneration == generation)
                            {
                                safeThis->popupMenuOpen = false;
                                safeThis->popupWatcher.stopTimer();
                            }
                            // The caller's callback still runs when a newer popup owns the
                            // watcher; JUCE passes 0 when the menu is dismissed without a choice.
                            if (callback)
                                callback (result);
                        });
}

//==============================================================================
void FeasibilityPluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
    if (icon.isValid())
    {
        // The icon fits a box of at most 40 by 52 at the top left inside the margin, inset by a
        // pixel, and is only ever scaled down.
        auto iconArea = getLocalBounds().reduced (outerMargin);
        iconArea = iconArea.withSize (std::min (40, iconArea.getWidth()), std::min (headerHeight, iconArea.getHeight()))
                       .reduced (1);
        g.drawImage (icon, iconArea.toFloat(),
                     juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);
    }
    g.setColour (borderColour);
    g.drawHorizontalLine (headerLineY, static_cast<float> (outerMargin), static_cast<float> (getWidth() - outerMargin));
}

void FeasibilityPluginEditor::resized()
{
    // The overlay covers the whole editor, margins included, so its backdrop dims everything.
    confirmationOverlay.setBounds (getLocalBounds());
    auto area = getLocalBounds().reduced (outerMargin);

    auto header = area.removeFromTop (headerHeight);
    // These 48 pixels are left for the icon that paint draws.
    header.removeFromLeft (48);
    // Centres a 30-pixel title in the 52-pixel header: (52 - 30) / 2 = 11 pixels down.
    titleLabel.setBounds (header.getX(), header.getY() + (headerHeight - 30) / 2, header.getWidth(), 30);
    area.removeFromTop (8);

    auto footer = area.removeFromBottom (30).reduced (0, 1);
    supportButton.setBounds (footer.removeFromRight (68));
    area.removeFromBottom (8);

    if (diagnosticsVisible)
    {
        layoutDiagnostics (area);
        // Zero bounds, as well as the hidden flags, keep the other page's controls out of the
        // layout.
        for (auto* c : panelControls())
            c->setBounds ({});
        for (auto* c : std::initializer_list<juce::Component*> { &secondChannelBox, &stereoToMonoLabel, &stereoToMonoBox })
            c->setBounds ({});
    }
    else
    {
        for (auto* c : std::initializer_list<juce::Component*> { &backButton, &diagnosticsTitle, &diagnosticsText })
            c->setBounds ({});
        layoutPanel (area);
    }
    // Raised again after layout so the overlay stays above every child.
    confirmationOverlay.toFront (false);
}

void FeasibilityPluginEditor::layoutDiagnostics (juce::Rectangle<int> area)
{
    auto row = area.removeFromTop (36);
    backButton.setBounds (row.removeFromLeft (72));
    row.removeFromLeft (10);
    diagnosticsTitle.setBounds (row);
    area.removeFromTop (8);
    diagnosticsText.setBounds (area.reduced (1));
}

void FeasibilityPluginEditor::layoutPanel (juce::Rectangle<int> area)
{
    auto status = area.removeFromTop (62);
    statusGroup.setBounds (status);
    auto inner = status.reduced (12, 4);
    // The button is a fixed 140 by 28, centred in a 140-wide strip at the right of the status
    // band.
    startStopButton.setBounds (inner.removeFromRight (140).withSizeKeepingCentre (140, 28));
    inner.removeFromRight (12);
    auto topRow = inner.removeFromTop (22);
    statusIndicator.setBounds (topRow.removeFromLeft (18).withSizeKeepingCentre (14, 14));
    statusLabel.setBounds (topRow);
    guidanceLabel.setBounds (inner);

    area.removeFromTop (8);
    inputGroup.setBounds (area);
    inner = area.reduced (14, 8);

    auto headerRow = inner.removeFromTop (25);
    refreshButton.setBounds (headerRow.removeFromRight (58).withSizeKeepingCentre (58, 23));
    inputDeviceHeader.setBounds (headerRow);
    inner.removeFromTop (4);
    deviceBox.setBounds (inner.removeFromTop (30));
    inner.removeFromTop (rowGap);

    // Example: a 300-pixel interior gives (300 - 12) / 2 = 144 pixels to each column.
    const auto leftWidth = (inner.getWidth() - columnGap) / 2;
    const auto splitRow = [&] (juce::Rectangle<int> row) {
        auto left = row.removeFromLeft (leftWidth);
        row.removeFromLeft (columnGap);
        return std::make_pair (left, row);
    };

    auto [modeArea, rateArea] = splitRow (inner.removeFromTop (doubleRowHeight));
    layoutField (modeArea, modeLabel, modeBox);
    layoutField (rateArea, rateLabel, rateBox);
    inner.removeFromTop (rowGap);

    auto [channelArea, bufferArea] = splitRow (inner.removeFromTop (doubleRowHeight));
    channelsLabel.setBounds (channelArea.removeFromTop (fieldLabelHeight));
    channelArea.removeFromTop (fieldGap);
    // refresh runs updateVisibility before this layout, so the flag matches the current mode; in
    // mono the first box takes the whole column.
    if (secondChannelBox.isVisible())
    {
        // The two boxes split the column minus an 8-pixel gap; a 144-pixel column gives each box
        // 68.
        firstChannelBox.setBounds (channelArea.removeFromLeft ((leftWidth - 8) / 2));
        channelArea.removeFromLeft (8);
        secondChannelBox.setBounds (channelArea);
    }
    else
    {
        firstChannelBox.setBounds (channelArea);
        secondChannelBox.setBounds ({});
    }
    layoutField (bufferArea, bufferLabel, bufferBox);
    inner.removeFromTop (rowGap);

    layoutField (inner.removeFromTop (doubleRowHeight), latencyModeLabel, latencyModeBox);
    inner.removeFromTop (5);
    latencyGuidanceLabel.setBounds (inner.removeFromTop (34));

    // The fold row is laid out only when visible, which matches the taller height that
    // applyWindowSize chose.
    if (stereoToMonoBox.isVisible())
    {
        inner.removeFromTop (rowGap);
        layoutField (inner.removeFromTop (doubleRowHeight), stereoToMonoLabel, stereoToMonoBox);
    }
    else
    {
        stereoToMonoLabel.setBounds ({});
        stereoToMonoBox.setBounds ({});
    }
}

//==============================================================================
void FeasibilityPluginEditor::refresh (bool force)
{
    const auto snapshot = processor.getProductionRuntimeSnapshot();
    const auto& intent = snapshot.projectState;
    const auto& acquisition = snapshot.acquisition;

    // Clearing and refilling the lists happens only when forced or when the revision changed, so
    // timer ticks on an unchanged revision leave the lists as they are.
    if (force || acquisition.revision != lastSnapshotRevision)
    {
        rebuildDeviceChoices (snapshot);
        rebuildChannelChoices (snapshot);
        lastSnapshotRevision = acquisition.revision;
    }

    modeBox.setSelectedId (intent.acquisitionMode == AcquisitionMode::Stereo ? 2 : 1, juce::dontSendNotification);
    // IDs are channel + 1; a channel the list no longer offers selects nothing and the box shows
    // its empty text.
    firstChannelBox.setSelectedId (intent.firstPhysicalChannel + 1, juce::dontSendNotification);
    secondChannelBox.setSelectedId (intent.secondPhysicalChannel + 1, juce::dontSendNotification);
    stereoToMonoBox.setSelectedId (static_cast<int> (intent.stereoToMonoPolicy) + 1, juce::dontSendNotification);
    latencyModeBox.setSelectedId (intent.transportPolicy == AudioTransportPolicy::Live ? 2 : 1,
                                  juce::dontSendNotification);
    latencyModeBox.setTooltip (latencyModeTooltip (acquisition.bridgeDiagnostics));
    // Buffer IDs are frames + 1, as rebuildChannelChoices adds them; a size the device does not
    // offer selects nothing and shows the saved-unavailable text.
    bufferBox.setSelectedId (intent.requestedBufferSize + 1, juce::dontSendNotification);

    // 0 means no match and shows the rate box's empty text; when several choices match, the last
    // one wins.
    int rateId = 0;
    for (std::size_t i = 0; i < physicalSampleRateChoices.size(); ++i)
        if (sampleRateMatches (intent.requestedPhysicalSampleRate, physicalSampleRateChoices[i]))
            rateId = static_cast<int> (i) + 1;
    rateBox.setSelectedId (rateId, juce::dontSendNotification);

    const auto phase = acquisition.phase;
    const bool running = phase == Phase::RequestingPermission || phase == Phase::Opening
                      || phase == Phase::AwaitingCallbacks || phase == Phase::Active || phase == Phase::Stopping;
    startStopButton.setButtonText (running ? "Stop" : "Start");
    // Start needs a saved device UID; Stop is always enabled while running.
    startStopButton.setEnabled (running || intent.selectedDeviceUid.isNotEmpty());
    startStopButton.setToggleState (phase == Phase::Active, juce::dontSendNotification);

    const auto status = statusLineFor (phase, juce::Time::getMillisecondCounterHiRes());
    statusLabel.setText (status.text, juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, status.colour);
    // The indicator repaints only when its colour changed; in Active the alpha changes at every
    // refresh.
    if (status.colour != statusIndicator.colour)
    {
        statusIndicator.colour = status.colour;
        statusIndicator.repaint();
    }
    guidanceLabel.setText (statusGuidance (snapshot), juce::dontSendNotification);
    latencyGuidanceLabel.setText (latencyModeGuidance (acquisition.bridgeDiagnostics), juce::dontSendNotification);

    // Visibility is settled before applyWindowSize, because the height and the layout both read
    // it.
    updateVisibility (snapshot);
    if (diagnosticsVisible)
        diagnosticsText.setText (makeDiagnostics (snapshot), false);
    // Sizing and layout run on every refresh, so a mode change that shows the fold grows the
    // window at once.
    applyWindowSize();
    repaint();
}

void FeasibilityPluginEditor::applyWindowSize()
{
    const auto height = diagnosticsVisible
                          ? diagnosticsHeight
                          : (stereoToMonoBox.isVisible() ? panelWithStereoToMonoHeight : panelHeight);
    // The minimum and maximum are equal, which fixes the window at this size.
    setResizeLimits (windowWidth, height, windowWidth, height);
    // setSize does not call resized when the size is unchanged, so the layout is run directly to
    // pick up visibility changes.
    if (getWidth() == windowWidth && getHeight() == height)
        resized();
    else
        setSize (windowWidth, height);
}

void FeasibilityPluginEditor::rebuildDeviceChoices (const ProductionPluginRuntimeSnapshot& snapshot)
{
    deviceBox.clear (juce::dontSendNotification);
    // 0 selects nothing, so the box shows its empty text when the saved UID is not in the list.
    int selectedId = 0;
    int id = 1;
    for (const auto& device : snapshot.acquisition.devices)
    {
        deviceBox.addItem (device.name + "  (" + juce::String (device.inputChannelCount) + " in)", id);
        if (device.uid == snapshot.projectState.selectedDeviceUid)
            selectedId = id;
        ++id;
    }
    deviceBox.setSelectedId (selectedId, juce::dontSendNotification);
    deviceBox.setTextWhenNothingSelected (snapshot.projectState.selectedDeviceUid.isNotEmpty()
                                              ? "Saved device unavailable"
                                              : "Select a device");
}

void FeasibilityPluginEditor::rebuildChannelChoices (const ProductionPluginRuntimeSnapshot& snapshot)
{
    const auto* device = selectedDevice (snapshot);
    // Without a matching device the channel count is zero, so both channel lists end up empty.
    const auto channelCount = device != nullptr ? device->inputChannelCount : 0;
    const bool hasUid = snapshot.projectState.selectedDeviceUid.isNotEmpty();

    for (auto* box : { &firstChannelBox, &secondChannelBox })
    {
        box->clear (juce::dontSendNotification);
        for (int n = 1; n <= channelCount; ++n)
            box->addItem (juce::String (n), n);
    }

    rateBox.clear (juce::dontSendNotification);
    const auto offered = supportedPhysicalSampleRatesForDevice (device != nullptr ? device->sampleRates
                                                                                  : std::vector<double> {});
    // These texts are indexed by the same i as physicalSampleRateChoices, so each choice needs an
    // entry here.
    static const char* const rateTexts[] = { "44.1 kHz", "48 kHz", "88.2 kHz", "96 kHz" };
    for (std::size_t i = 0; i < physicalSampleRateChoices.size(); ++i)
        if (std::any_of (offered.begin(), offered.end(),
                         [&] (double r) { return std::isfinite (r) && sampleRateMatches (r, physicalSampleRateChoices[i]); }))
            rateBox.addItem (rateTexts[i], static_cast<int> (i) + 1);
    rateBox.setTextWhenNothingSelected (hasUid ? "Saved rate unavailable" : "Select device");

    bufferBox.clear (juce::dontSendNotification);
    for (auto size : supportedPhysicalBufferSizesForDevice (device != nullptr ? device->bufferSizes
                                                                              : std::vector<std::int32_t> {}))
        bufferBox.addItem (juce::String (size) + " frames", size + 1);
    bufferBox.setTextWhenNothingSelected (hasUid ? "Saved buffer unavailable" : "Select device");
}

void FeasibilityPluginEditor::updateVisibility (const ProductionPluginRuntimeSnapshot& snapshot)
{
    const bool panel = ! diagnosticsVisible;
    const bool stereo = snapshot.projectState.acquisitionMode == AcquisitionMode::Stereo;
    for (auto* c : panelControls())
        c->setVisible (panel);
    // The second channel box shows only in stereo and only on the main page.
    secondChannelBox.setVisible (panel && stereo);
    // The fold only matters when a stereo pair feeds a mono output.
    const bool fold = panel && stereo && processor.getTotalNumOutputChannels() == 1;
    stereoToMonoLabel.setVisible (fold);
    stereoToMonoBox.setVisible (fold);
    for (auto* c : std::initializer_list<juce::Component*> { &backButton, &diagnosticsTitle, &diagnosticsText })
        c->setVisible (diagnosticsVisible);
    // The support button stays on both pages.
    supportButton.setVisible (true);
}

//==============================================================================
FeasibilityPluginEditor::StatusLine FeasibilityPluginEditor::statusLineFor (Phase phase, double nowMs)
{
    const auto stopped = redColour.withAlpha (0.78f);
    const auto busy = juce::Colours::lightgrey.withAlpha (0.82f);
    switch (phase)
    {
    case Phase::Inactive:
    case Phase::DevicesAvailable:
    case Phase::Stopping:
        return { "Stopped", stopped };
    case Phase::SelectedDeviceUnavailable:
        return { "Device unavailable", redColour };
    case Phase::RequestingPermission:
        return { "Waiting for permission...", amberColour };
    case Phase::Opening:
        return { "Opening device...", busy };
    case Phase::AwaitingCallbacks:
        return { "Waiting for device...", busy };
    case Phase::Active:
    {
        // A one-second breath between 0.82 and 1.0, sampled at each refresh.
        const auto alpha = 0.91 + 0.09 * std::sin (0.002 * juce::MathConstants<double>::pi * nowMs);
        // sin(0.002π·t) has a period of 1000 ms: at t = 250 ms the alpha is 1.0, and at 750 ms it
        // is 0.82.
        return { "Receiving", greenColour.withAlpha (static_cast<float> (alpha)) };
    }
    case Phase::Suspended:
        return { "Audio input suspended", stopped };
    case Phase::DeviceLost:
        return { "Device disconnected", redColour };
    case Phase::Busy:
        return { "Audio input in use", redColour };
    case Phase::Error:
        return { "Audio input unavailable", redColour };
    }
    // Reached only for a phase value outside the cases listed.
    return { "Audio input unavailable", stopped };
}

namespace
{

juce::String errorGuidance (const juce::String& message)
{
    struct Row
    {
        const char* keyword;
        const char* guidance;
    };
    // In order: a message with several keywords gets the first row's guidance.
    static const Row rows[] = {
        { "permission", EditorPlatformTexts::permissionErrorGuidance },
        { "device refresh", "The device list could not be loaded. Refresh and try again." },
        { "device inventory", "The device list could not be loaded. Refresh and try again." },
        { "no usable input channels", "The selected device has no available input channels." },
        { "buffer size", "Choose a buffer size supported by the selected device." },
        { "sample rate", "Choose a sample rate supported by the selected device." },
        { "physical-channel", "Choose available physical channels, then try again." },
        { "active input layout", "Choose available physical channels, then try again." },
        { "no callback", "The device stopped sending audio. Check its connection and try again." },
        { "callbacks stopped", "The device stopped sending audio. Check its connection and try again." },
    };
    // Case-insensitive substring match on the status message; for example, "Sample rate 44100
    // rejected" gets the sample-rate guidance.
    for (const auto& row : rows)
        if (message.containsIgnoreCase (row.keyword))
            return row.guidance;

    // For a message starting with this prefix, whatever follows is kept as detail: "Input-device
    // open/start failed. Device busy" becomes "Could not start the selected device. Device busy".
    static const juce::String openFailed ("Input-device open/start failed.");
    if (message.startsWithIgnoreCase (openFailed))
    {
        const auto detail = message.substring (message.indexOfIgnoreCase (openFailed) + openFailed.length()).trim();
        return "Could not start the selected device. "
             + (detail.isNotEmpty() ? detail : juce::String ("Check its connection and try again."));
    }
    // Anything unmatched sends the user to the diagnostics page, where the raw message is shown.
    return "Check the selected device and try again. Details are available in Diagnostics.";
}

} // namespace

juce::String FeasibilityPluginEditor::statusGuidance (const ProductionPluginRuntimeSnapshot& snapshot)
{
    const bool hasUid = snapshot.projectState.selectedDeviceUid.isNotEmpty();
    switch (snapshot.acquisition.phase)
    {
    case Phase::Inactive:
    case Phase::DevicesAvailable:
    case Phase::Stopping:
        // Stopping shares the stopped wording, as it does in statusLineFor.
        return hasUid ? "The selected device is ready to start." : "Select an input device to continue.";
    case Phase::SelectedDeviceUnavailable:
        return "Reconnect the selected device or choose another.";
    case Phase::RequestingPermission:
        return EditorPlatformTexts::requestingPermissionGuidance;
    case Phase::Opening:
        return "Starting the selected input device.";
    case Phase::AwaitingCallbacks:
        return "The selected device has not started sending audio.";
    case Phase::Active:
    {
        const auto* device = selectedDevice (snapshot);
        // The device is named only when the saved UID is listed with a non-empty name.
        if (device != nullptr && device->name.isNotEmpty())
            return "Receiving audio from " + device->name + ".";
        return "Receiving audio from the selected device.";
    }
    case Phase::Suspended:
        return "Start audio input to resume.";
    case Phase::DeviceLost:
        return "Reconnect the device, then start audio input again.";
    case Phase::Busy:
        return "Stop audio input in the other instance, then try again.";
    case Phase::Error:
        // The raw status message stays visible on the diagnostics page, below the report.
        return errorGuidance (snapshot.acquisition.statusMessage);
    }
    return "Check the selected device and try again.";
}

//==============================================================================
juce::String FeasibilityPluginEditor::latencyModeGuidance (const FeasibilityBridgeDiagnostics& diagnostics)
{
    const auto& latency = diagnostics.latency;
    switch (latency.verdict)
    {
    case LatencyComparisonVerdict::Unavailable:
        // An empty string leaves the latency guidance label blank.
        return {};
    case LatencyComparisonVerdict::NoReduction:
        return "Protected already provides minimum bridge delay.";
    case LatencyComparisonVerdict::Reduction:
        return "Live saves " + oneDecimal (latency.savingMs) + " ms of bridge delay."
             + (diagnostics.largestHostBlock > 0 ? "\nNo larger host blocks observed." : "");
    case LatencyComparisonVerdict::NegligibleReduction:
        return "Live offers only a negligible latency reduction.";
    case LatencyComparisonVerdict::LargerHostBlocksObserved:
        return "Larger host blocks observed.\nProtected is recommended.";
    case LatencyComparisonVerdict::AutomaticFallback:
        // An applied policy still at Live means the fallback is under way; otherwise it has
        // finished.
        return diagnostics.appliedPolicy == AudioTransportPolicy::Live
                 ? "Live encountered larger host blocks.\nReturning to Protected."
                 : "Live encountered larger host blocks.\nReturned to Protected.";
    }
    return {};
}

juce::String FeasibilityPluginEditor::latencyModeTooltip (const FeasibilityBridgeDiagnostics& diagnostics)
{
    const auto& latency = diagnostics.latency;
    if (! latency.available)
        return "Protected maximises host compatibility. Live may lower monitoring latency after audio input starts.";

    juce::String tip = "Protected - Maximum compatibility. Bridge delay: " + oneDecimal (latency.protectedDelayMs)
                     + " ms.\n";
    // The verdict chooses only the wording before the Live delay; the other verdicts get the
    // neutral label.
    switch (latency.verdict)
    {
    case LatencyComparisonVerdict::NoReduction:
        tip << "Live - Same bridge delay for this setup: ";
        break;
    case LatencyComparisonVerdict::Reduction:
        tip << "Live - Low-latency monitoring. Bridge delay: ";
        break;
    case LatencyComparisonVerdict::NegligibleReduction:
        tip << "Live - Similar bridge delay for this setup: ";
        break;
    default:
        tip << "Live - Bridge delay: ";
        break;
    }
    tip << oneDecimal (latency.liveDelayMs) << " ms.";
    // The saving is quoted only when Live is shorter by at least one sample.
    if (latency.savingSamples > 0)
        tip << " Saves " << oneDecimal (latency.savingMs) << " ms.";
    tip << "\n"
        << latencyModeGuidance (diagnostics);
    // trimEnd drops the trailing newline when the verdict's guidance is empty, as it is for
    // Unavailable.
    return tip.trimEnd();
}

juce::String FeasibilityPluginEditor::liveConfirmationMessage (const FeasibilityBridgeDiagnostics& diagnostics)
{
    const auto& latency = diagnostics.latency;
    // The host-block warning takes precedence over every other case, even when no comparison is
    // available.
    if (latency.verdict == LatencyComparisonVerdict::LargerHostBlocksObserved
        || latency.verdict == LatencyComparisonVerdict::AutomaticFallback)
        return "Larger host processing blocks have been observed. Protected is recommended. Live may cause a brief "
               "interruption.";
    if (! latency.available)
        return "Live may lower monitoring latency after audio input starts. Rare larger host processing blocks may "
               "cause a brief interruption.";
    // This check comes before the negligible case, so a zero saving always reads as no reduction.
    if (latency.savingSamples == 0)
        return "Live mode does not reduce bridge delay with the current setup. Protected already provides the same "
               "bridge delay.";
    if (latency.verdict == LatencyComparisonVerdict::NegligibleReduction)
        return "Live offers only a negligible bridge-delay reduction with the current setup. Rare larger host "
               "processing blocks may cause a brief interruption.";
    return "Live mode will reduce Corvale's bridge delay by " + oneDecimal (latency.savingMs)
         + " ms with the current setup. Rare larger host processing blocks may cause a brief interruption.";
}

//==============================================================================
juce::String FeasibilityPluginEditor::makeDiagnostics (const ProductionPluginRuntimeSnapshot& snapshot)
{
    const auto& s = snapshot.projectState;
    const auto& a = snapshot.acquisition;
    const auto& f = a.openFacts;
    const auto& d = a.bridgeDiagnostics;

    // Channels are shown 1-based, with the second added in stereo: channels 0 and 1 print as "1,
    // 2".
    juce::String channels (s.firstPhysicalChannel + 1);
    if (s.acquisitionMode == AcquisitionMode::Stereo)
        channels << ", " << juce::String (s.secondPhysicalChannel + 1);

    juce::String report;
    // State, open facts and bridge counters all come from one snapshot passed in by the caller.
    report << "Corvale 1.0.3 Diagnostics\n\nState: " << toString (a.phase)
           << "\nDevice UID: " << s.selectedDeviceUid
           << "\nMode: " << toString (s.acquisitionMode)
           << "\nChannels: " << channels
           << "\nStereo to mono: " << toString (s.stereoToMonoPolicy)
           << "\nLatency mode: " << (s.transportPolicy == AudioTransportPolicy::Live ? "Live" : "Protected")
           << "\nRequested buffer: " << juce::String (s.requestedBufferSize)
           << "\nEffective buffer: " << juce::String (f.effectiveBufferSize)
           << "\nRequested physical rate: " << oneDecimal (s.requestedPhysicalSampleRate)
           << " Hz\nEffective physical rate: " << oneDecimal (f.effectiveSampleRate)
           << " Hz\nHost rate: " << oneDecimal (d.hostSampleRate)
           << " Hz\nConverter: " << (d.legacyKernelActive ? "Legacy arbitrary-rate 192-tap" : "Near-unity 20-tap")
           << "\nHost latency: " << juce::String (snapshot.reportedLatencySamples)
           << " samples\nOwnership: " << f.ownershipNote
           << "\nNative DeviceIsAlive: " << (f.nativeLivenessMonitoringActive ? "active" : "polling fallback")
           << " (" << f.livenessStatus << ")"
           << "\nCurrent-activation underruns (steady/transition): " << count (d.steadyUnderruns) << "/"
           << count (d.transitionUnderruns)
           << "\nCurrent-activation overruns (steady/transition): " << count (d.steadyOverruns) << "/"
           << count (d.transitionOverruns)
           << "\nTransition owned/serial/reason: " << (d.transitionOpen ? "yes" : "no") << "/"
           << count (d.transitionNumber) << "/" << getTransitionReasonDisplayText (d.transitionReason)
           << "\nConfirmed device loss/unexplained producer cessation: " << count (d.confirmedDeviceLosses) << "/"
           << count (d.unexplainedProducerCessations)
           << "\nBacklog recoveries/discarded frames: " << count (d.backlogRecoveries) << "/"
           << count (d.backlogDiscardedFrames)
           << "\nRestore: " << snapshot.lastRestoreMessage
           << "\n\n"
           << a.statusMessage;
    return report;
}

void FeasibilityPluginEditor::showDiagnostics (bool visible)
{
    diagnosticsVisible = visible;
    // Hiding clears the text; showing builds the report from a fresh snapshot.
    diagnosticsText.setText (visible ? makeDiagnostics (processor.getProductionRuntimeSnapshot()) : juce::String(),
                             false);
    updateVisibility (processor.getProductionRuntimeSnapshot());
    // The page decides the height, so the window is resized and laid out again for it.
    applyWindowSize();
    repaint();
}

void FeasibilityPluginEditor::showSupportMenu()
{
    juce::PopupMenu menu;
    menu.addItem (1, "Email Support...");
    menu.addItem (2, "Diagnostics...");
    juce::Component::SafePointer<FeasibilityPluginEditor> safeThis (this);
    // Going through showEditorPopupMenu arms the watcher, so the menu closes if the window moves.
    showEditorPopupMenu (menu, &supportButton,
                         [safeThis] (int result) {
                             // A result of 0 is a menu dismissed without a choice.
                             if (safeThis != nullptr && result != 0)
                                 safeThis->performSupportAction (result);
                         });
}

juce::String FeasibilityPluginEditor::supportMailUrl()
{
    // The subject is written percent-encoded because the URL is built without parsing.
    return juce::String ("mailto:") + CORVALE_SUPPORT_EMAIL + "?subject=Corvale%20Support";
}

void FeasibilityPluginEditor::performSupportAction (int action)
{
    if (action == 2)
        showDiagnostics (true);
    else if (action == 1)
        juce::URL::createWithoutParsing (supportMailUrl()).launchInDefaultBrowser(); // failure is not reported
}

} // namespace corvale
