/*
 * Paints a dot in the chosen colour over a larger, faint halo, and lets mouse clicks pass through
 * it.
 */
#include "editor/StatusIndicator.h"

namespace corvale
{

StatusIndicator::StatusIndicator()
{
    setInterceptsMouseClicks (false, false);
}

void StatusIndicator::paint (juce::Graphics& g)
{
    const auto inner = getLocalBounds().toFloat().reduced (4.0f);
    const auto halo = inner.expanded (3.0f);
    g.setColour (colour.withMultipliedAlpha (0.2f));
    // The halo reaches to 1 pixel inside the bounds: an inset of 4 less an expansion of 3.
    g.fillEllipse (halo.withSize (std::max (0.0f, halo.getWidth()), std::max (0.0f, halo.getHeight())));
    g.setColour (colour);
    g.fillEllipse (inner);
}

} // namespace corvale
