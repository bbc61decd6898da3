#pragma once

#include "editor/ConfirmationOverlay.h"
#include "editor/EditorPopupMovementWatcher.h"
#include "editor/FamilyComboBox.h"
#include "editor/ProductionLookAndFeel.h"
#include "editor/SectionHeader.h"
#include "editor/StatusIndicator.h"
#include "plugin/ProductionPluginRuntimeSnapshot.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>

namespace corvale
{

class FeasibilityPluginProcessor;

// The plug-in window. It keeps nothing of the processor's state but the revision of the
// choices it last built: five times a second, and after every user action, it reads one
// runtime snapshot and brings every control into line with it. User actions become the
// processor's ...FromUser operations; their results show at the next refresh.
//
// Message thread only: constructor, destructor, handlers, timers and menu completions. It
// reaches the processor only through its message-thread operations and adds nothing to the
// audio thread.
class FeasibilityPluginEditor : public juce::AudioProcessorEditor,
                                private juce::Timer
{
public:
    using ProductionLookAndFeel = ::corvale::ProductionLookAndFeel;
    using StatusIndicator = ::corvale::StatusIndicator;
    using SectionHeader = ::corvale::SectionHeader;
    using ConfirmationOverlay = ::corvale::ConfirmationOverlay;
    using FamilyComboBox = ::corvale::FamilyComboBox;
    using EditorPopupMovementWatcher = ::corvale::EditorPopupMovementWatcher;

    static constexpr int windowWidth = 420;
    static constexpr int panelHeight = 463;
    static constexpr int panelWithStereoToMonoHeight = 514;
    static constexpr int diagnosticsHeight = 460;
    static constexpr int refreshHz = 5;

    explicit FeasibilityPluginEditor (FeasibilityPluginProcessor& processor);
    ~FeasibilityPluginEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Re-reads the snapshot and updates every control; the choice lists are rebuilt only when
    // forced or when the acquisition's revision moved, so an open list is not rebuilt under
    // the pointer.
    void refresh (bool force);
    void showDiagnostics (bool visible);
    void showSupportMenu();
    void performSupportAction (int action);
    // Shows a menu that closes when the window moves; the callback gets the chosen item ID and
    // is never called once the window is gone.
    void showEditorPopupMenu (juce::PopupMenu menu, juce::Component* target, std::function<void (int)> callback);

    // The status line's text and colour for a phase; `nowMs` drives the Active light's pulse.
    struct StatusLine
    {
        juce::String text;
        juce::Colour colour;
    };
    static StatusLine statusLineFor (FeasibilityAcquisitionPhase phase, double nowMs);
    static juce::String statusGuidance (const ProductionPluginRuntimeSnapshot& snapshot);
    static juce::String latencyModeGuidance (const FeasibilityBridgeDiagnostics& diagnostics);
    static juce::String latencyModeTooltip (const FeasibilityBridgeDiagnostics& diagnostics);
    static juce::String liveConfirmationMessage (const FeasibilityBridgeDiagnostics& diagnostics);
    static juce::String makeDiagnostics (const ProductionPluginRuntimeSnapshot& snapshot);
    static juce::String supportMailUrl();

    // The popup rule: a list or menu is opening (a menu when `menu`), or every popup must close.
    void popupOpening (bool menu);
    void dismissPopups();
    bool isDiagnosticsVisible() const noexcept { return diagnosticsVisible; }
    bool isPopupMenuOpen() const noexcept { return popupMenuOpen; }
    std::uint64_t getPopupGeneration() const noexcept { return popupGeneration; }

private:
    void timerCallback() override;
    void rebuildDeviceChoices (const ProductionPluginRuntimeSnapshot& snapshot);
    void rebuildChannelChoices (const ProductionPluginRuntimeSnapshot& snapshot);
    void updateVisibility (const ProductionPluginRuntimeSnapshot& snapshot);
    void applyWindowSize();
    void layoutPanel (juce::Rectangle<int> area);
    void layoutDiagnostics (juce::Rectangle<int> area);
    void setUpControls();
    void latencyModeChanged();
    void channelsChanged();
    void startStopClicked();
    juce::Array<FamilyComboBox*> dropDownLists();
    juce::Array<juce::Component*> panelControls();

    FeasibilityPluginProcessor& processor;

public:
    // The controls, reachable by tests that drive the window as a user would.
    ProductionLookAndFeel lookAndFeel;
    EditorPopupMovementWatcher popupWatcher { *this };
    juce::Image icon;
    juce::Label titleLabel;
    juce::GroupComponent statusGroup;
    StatusIndicator statusIndicator;
    juce::Label statusLabel;
    juce::Label guidanceLabel;
    juce::TextButton startStopButton;
    juce::GroupComponent inputGroup;
    SectionHeader inputDeviceHeader;
    juce::TextButton refreshButton { "Refresh" };
    FamilyComboBox deviceBox { *this };
    juce::Label modeLabel;
    FamilyComboBox modeBox { *this };
    juce::Label channelsLabel;
    FamilyComboBox firstChannelBox { *this };
    FamilyComboBox secondChannelBox { *this };
    juce::Label rateLabel;
    FamilyComboBox rateBox { *this };
    juce::Label bufferLabel;
    FamilyComboBox bufferBox { *this };
    juce::Label stereoToMonoLabel;
    FamilyComboBox stereoToMonoBox { *this };
    juce::Label latencyModeLabel;
    FamilyComboBox latencyModeBox { *this };
    juce::Label latencyGuidanceLabel;
    juce::TextButton backButton { "Back" };
    juce::Label diagnosticsTitle;
    juce::TextEditor diagnosticsText;
    juce::TextButton supportButton { "Support" };
    ConfirmationOverlay confirmationOverlay;

private:
    bool diagnosticsVisible = false;
    bool popupMenuOpen = false;
    std::uint64_t popupGeneration = 0;      // bumped whenever a list or menu opens or is dismissed
    std::uint64_t lastSnapshotRevision = 0; // the acquisition revision the choices were built from

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FeasibilityPluginEditor)
};

} // namespace corvale
