#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace corvale
{

// A group's heading: a small pulse mark and the title in the accent colour.
class SectionHeader : public juce::Component
{
public:
    void paint (juce::Graphics& g) override;

    juce::String title;
};

} // namespace corvale
