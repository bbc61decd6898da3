#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace corvale
{

class FeasibilityPluginEditor;

// A drop-down list of the window: opening it arms the window's popup watcher, so the list
// closes when the window moves away from under it.
class FamilyComboBox : public juce::ComboBox
{
public:
    explicit FamilyComboBox (FeasibilityPluginEditor& owner) : editor (&owner) {}
    void showPopup() override;

private:
    FeasibilityPluginEditor* editor;
};

} // namespace corvale
