// The LV2 binary's entry point, around JUCE's.
//
// JUCE's LV2 wrapper prepares the processor for the host's maxBlockLength alone, and hosts
// announce their worst case there: Ardour says 8192 whatever its engine runs at, so the
// Protected delay was sized for 8192-sample blocks (183 ms at 48 kHz) where the same host
// gives the VST3 its engine's block. This entry point hands JUCE's instantiate the host's
// features with maxBlockLength replaced by the block the host says it will send
// (lv2PreparedBlockLength: its nominalBlockLength where given); everything else, and every
// other descriptor function, is JUCE's. JUCE's own lv2_descriptor is compiled under the name
// juce_lv2_descriptor for this (see CMakeLists.txt). Only the LV2 target compiles this file.

#include "plugin/Lv2PreparedBlockLength.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/core/lv2_util.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

extern "C" const LV2_Descriptor* juce_lv2_descriptor (uint32_t index);

namespace
{

// The first option with the key, whatever its context, as JUCE reads it.
std::optional<std::int64_t> readIntegerOption (const LV2_Options_Option* options, LV2_URID key, LV2_URID intType,
                                               LV2_URID longType)
{
    for (auto* option = options; option->key != 0 || option->value != nullptr; ++option)
    {
        if (option->key != key || option->value == nullptr)
            continue;
        if (option->type == intType && option->size == sizeof (std::int32_t))
            return *static_cast<const std::int32_t*> (option->value);
        if (option->type == longType && option->size == sizeof (std::int64_t))
            return *static_cast<const std::int64_t*> (option->value);
        return std::nullopt;
    }
    return std::nullopt;
}

LV2_Handle instantiate (const LV2_Descriptor*, double sampleRate, const char* bundlePath,
                        const LV2_Feature* const* features)
{
    const auto* juceDescriptor = juce_lv2_descriptor (0);
    const auto passThrough = [&] { return juceDescriptor->instantiate (juceDescriptor, sampleRate, bundlePath, features); };

    const auto* map = static_cast<const LV2_URID_Map*> (lv2_features_data (features, LV2_URID__map));
    const auto* options = static_cast<const LV2_Options_Option*> (lv2_features_data (features, LV2_OPTIONS__options));
    if (map == nullptr || options == nullptr)
        return passThrough(); // JUCE refuses such a host itself

    const auto urid = [map] (const char* uri) { return map->map (map->handle, uri); };
    const auto maxKey = urid (LV2_BUF_SIZE__maxBlockLength);
    const auto intType = urid (LV2_ATOM__Int);
    const auto longType = urid (LV2_ATOM__Long);
    const auto maximum = readIntegerOption (options, maxKey, intType, longType);
    const auto nominal = readIntegerOption (options, urid (LV2_BUF_SIZE__nominalBlockLength), intType, longType);
    const std::int32_t prepared = corvale::lv2PreparedBlockLength (maximum, nominal);
    if (prepared <= 0 || ! maximum || prepared == *maximum)
        return passThrough();

    // The same options and features, but for maxBlockLength. JUCE reads them only here.
    std::vector<LV2_Options_Option> adjustedOptions;
    for (auto* option = options;; ++option)
    {
        adjustedOptions.push_back (*option);
        if (option->key == 0 && option->value == nullptr)
            break;
        if (option->key == maxKey)
            adjustedOptions.back() = { LV2_OPTIONS_INSTANCE, 0, maxKey, sizeof (prepared), intType, &prepared };
    }
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, adjustedOptions.data() };
    std::vector<const LV2_Feature*> adjustedFeatures;
    for (auto* feature = features; *feature != nullptr; ++feature)
        adjustedFeatures.push_back (std::strcmp ((*feature)->URI, LV2_OPTIONS__options) == 0 ? &optionsFeature : *feature);
    adjustedFeatures.push_back (nullptr);

    return juceDescriptor->instantiate (juceDescriptor, sampleRate, bundlePath, adjustedFeatures.data());
}

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    const auto* juceDescriptor = juce_lv2_descriptor (index);
    if (juceDescriptor == nullptr)
        return nullptr;

    static const LV2_Descriptor descriptor = [juceDescriptor] {
        auto ours = *juceDescriptor;
        ours.instantiate = instantiate;
        return ours;
    }();
    return &descriptor;
}
