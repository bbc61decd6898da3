#include "plugin/FeasibilityPluginProcessor.h"

namespace corvale
{

FeasibilityPluginProcessor::FeasibilityPluginProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Host Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Acquired Output", juce::AudioChannelSet::stereo(), true))
{
}

FeasibilityPluginProcessor::~FeasibilityPluginProcessor() = default;

void FeasibilityPluginProcessor::prepareToPlay (double, int) {}

void FeasibilityPluginProcessor::releaseResources() {}

bool FeasibilityPluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();
    const auto monoOrStereo = [] (const juce::AudioChannelSet& set)
    { return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo(); };
    return monoOrStereo (out) && (in.isDisabled() || monoOrStereo (in));
}

void FeasibilityPluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

juce::AudioProcessorEditor* FeasibilityPluginProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

void FeasibilityPluginProcessor::getStateInformation (juce::MemoryBlock&) {}

void FeasibilityPluginProcessor::setStateInformation (const void*, int) {}

} // namespace corvale

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new corvale::FeasibilityPluginProcessor();
}
