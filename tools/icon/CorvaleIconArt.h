#pragma once

#include <juce_graphics/juce_graphics.h>

namespace corvale
{

// The product's icon, drawn at any size: a dark rounded tile with the accent's pulse mark and
// two rings, the second device's signal arriving.
juce::Image drawCorvaleIcon (int size);

} // namespace corvale
