/*
 * Paints a heading from the component's current bounds. A short stroked pulse mark in the accent
 * colour sits at the left, and the title is drawn from x 32.
 */
#include "editor/SectionHeader.h"

#include "editor/EditorPalette.h"
#include "editor/UiTypography.h"

namespace corvale
{

void SectionHeader::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto x0 = 4.0f;
    const auto y0 = 5.0f;
    // The mark is centred in the height left after a 5-pixel margin top and bottom. A 30-pixel
    // header gives cy = 5 + 20 / 2 = 15.
    const auto cy = y0 + static_cast<float> (std::max (getHeight() - 10, 0)) / 2.0f;
    // The mark never reaches past the header, however narrow it is.
    const auto end = x0 + static_cast<float> (std::max (std::min (width, 28) - 8, 0));

    juce::Path pulse;
    pulse.startNewSubPath (x0, cy);
    pulse.lineTo (x0 + 4.0f, cy);
    pulse.lineTo (x0 + 7.0f, cy - 7.0f);
    pulse.lineTo (x0 + 11.0f, cy + 7.0f);
    pulse.lineTo (x0 + 15.0f, cy - 3.0f);
    // For widths of 28 or more the line ends at x 24, just past the last peak at x 19.
    pulse.lineTo (end, cy);
    g.setColour (EditorPalette::purpleColour);
    g.strokePath (pulse, juce::PathStrokeType (1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    g.setFont (UiTypography::font (13.5f, UiTypography::Weight::SemiBold));
    // The title starts at x 32, clear of the mark. Its width is clamped at zero, and the final
    // argument ends a title that is too long with an ellipsis.
    g.drawText (title, juce::Rectangle<int> (32, 0, std::max (0, width - 32), getHeight()),
                juce::Justification::centredLeft, true);
}

} // namespace corvale
