#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace corvale
{

class FeasibilityPluginEditor;

// Closes the window's open drop-down lists and menus when the window moves on screen, changes
// its native window or stops showing: a list left floating where the window was would act on
// controls that are no longer under it. Hosts move plug-in windows without telling the
// component, so while a popup is open the position is also polled at 60 Hz.
class EditorPopupMovementWatcher : public juce::ComponentMovementWatcher,
                                   public juce::Timer
{
public:
    static constexpr int pollHz = 60;

    explicit EditorPopupMovementWatcher (FeasibilityPluginEditor& owner);

    // Remembers where the window is and starts polling.
    void arm();
    void detectMovement();

    void componentMovedOrResized (bool wasMoved, bool wasResized) override;
    void componentPeerChanged() override;
    void componentVisibilityChanged() override;
    void timerCallback() override;

    juce::Point<int> popupAnchor;

private:
    FeasibilityPluginEditor* editor;
};

} // namespace corvale
