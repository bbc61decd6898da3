#pragma once

#include "editor/UiTypography.h"

namespace corvale
{

// The window's colours and its drawing of buttons, drop-down lists and group frames. A button's
// component property "corvaleStyle" picks its drawing: "primary", "link" or "disclosure";
// anything else, "secondary" included, draws the default style.
class ProductionLookAndFeel : public UiTypography::LookAndFeel
{
public:
    static constexpr const char* styleProperty = "corvaleStyle";

    ProductionLookAndFeel();

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool highlighted, bool down) override;
    void drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;
    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox& box) override;
    void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override;
    void drawGroupComponentOutline (juce::Graphics& g, int width, int height, const juce::String& text,
                                    const juce::Justification& position, juce::GroupComponent& group) override;
};

} // namespace corvale
