#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace corvale
{

// The status light: a dot in the status colour with a faint halo.
class StatusIndicator : public juce::Component
{
public:
    StatusIndicator();
    void paint (juce::Graphics& g) override;

    juce::Colour colour { juce::Colours::transparentBlack };
};

} // namespace corvale
