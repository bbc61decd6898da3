/*
 * Draws the icon into a transparent square ARGB image. It paints a gradient rounded tile with a
 * translucent purple border, then two concentric arcs about the centre, then a purple zigzag pulse
 * line on top. Every measure is a fraction of size, so the drawing scales to any size.
 */
#include "CorvaleIconArt.h"

namespace corvale
{

juce::Image drawCorvaleIcon (int size)
{
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);
    const auto s = static_cast<float> (size);
    // Leaves a 4% margin on each side, so the tile spans 0.92 of the image.
    const auto tile = juce::Rectangle<float> (0.0f, 0.0f, s, s).reduced (s * 0.04f);
    const juce::Colour purple (0xffa86cff), dark (0xff0d1116), panel (0xff1b2129);

    g.setGradientFill (juce::ColourGradient (panel, tile.getTopLeft(), dark, tile.getBottomRight(), false));
    g.fillRoundedRectangle (tile, s * 0.2f);
    g.setColour (purple.withAlpha (0.55f));
    g.drawRoundedRectangle (tile.reduced (s * 0.006f), s * 0.2f, s * 0.012f);

    const auto centre = tile.getCentre();
    for (int ring = 0; ring < 2; ++ring)
    {
        // Ring 0 has radius 0.25s and ring 1 has 0.35s, so at 1024 these are 256 and 358.4 pixels.
        const auto radius = s * (0.25f + 0.1f * static_cast<float> (ring));
        juce::Path arc;
        arc.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, juce::MathConstants<float>::pi * 0.2f,
                           juce::MathConstants<float>::pi * 0.8f, true);
        // Alpha is 0.7 for the inner ring and 0.4 for the outer one.
        g.setColour (purple.withAlpha (0.7f - 0.3f * static_cast<float> (ring)));
        g.strokePath (arc, juce::PathStrokeType (s * 0.03f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    // The section headers' pulse mark, large.
    const auto u = s * 0.05f;
    // The pulse spans 9u, which is 0.45s, centred horizontally. It starts at centre minus 4.5u and
    // ends at centre plus 4.5u, with peaks 3.5u above and below the midline.
    const auto x0 = centre.x - 4.5f * u, cy = centre.y;
    juce::Path pulse;
    pulse.startNewSubPath (x0, cy);
    pulse.lineTo (x0 + 2.0f * u, cy);
    pulse.lineTo (x0 + 3.5f * u, cy - 3.5f * u);
    pulse.lineTo (x0 + 5.5f * u, cy + 3.5f * u);
    pulse.lineTo (x0 + 7.5f * u, cy - 1.5f * u);
    pulse.lineTo (x0 + 9.0f * u, cy);
    g.setColour (purple);
    g.strokePath (pulse, juce::PathStrokeType (s * 0.045f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    return image;
}

} // namespace corvale
