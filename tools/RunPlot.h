#pragma once

#include "RunTrace.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace corvale
{

// A picture of one run for a person to read at a glance: the ring fill against the set
// point the clock holds (top), the clock's correction in ppm (bottom), and a marker wherever
// an underrun or overrun was counted, over the run's time. Drawn with JUCE's software
// renderer, so it needs no display (only a ScopedJuceInitialiser_GUI).
class RunPlot
{
public:
    RunPlot (const RunTrace& trace, juce::String title, juce::String subtitle);

    // A moment to mark on both panels (when the clock locked, say), with its label.
    void addMarker (double seconds, juce::String label);
    // A correction to draw across the correction panel for comparison (the true drift, say).
    void setReferenceCorrection (double ppm, juce::String label);

    juce::Image render (int width, int height) const;
    juce::Result writePng (const juce::File& file, int width = 1400, int height = 900) const;

private:
    struct Marker
    {
        double seconds = 0.0;
        juce::String label;
    };

    const RunTrace& trace;
    juce::String title;
    juce::String subtitle;
    std::vector<Marker> markers;
    bool hasReference = false;
    double referencePpm = 0.0;
    juce::String referenceLabel;
};

} // namespace corvale
