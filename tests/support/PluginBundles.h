#pragma once

#include <cstdlib>
#include <string>

namespace corvale::test
{

// The plug-in bundles a test loads: the build tree's, or, when the run names an install
// prefix in CORVALE_TEST_INSTALL_PREFIX (the install tests do), the ones installed under it,
// where hosts find them. The same tests then prove both.
struct PluginBundles
{
    std::string vst3; // the Corvale.vst3 folder
    std::string lv2;  // the Corvale.lv2 folder
};

inline PluginBundles pluginBundlesUnderTest()
{
    const char* prefix = std::getenv ("CORVALE_TEST_INSTALL_PREFIX");
    if (prefix != nullptr && *prefix != '\0')
        return { std::string (prefix) + "/lib/vst3/Corvale.vst3", std::string (prefix) + "/lib/lv2/Corvale.lv2" };
    return { CORVALE_VST3_BUNDLE, CORVALE_LV2_BUNDLE };
}

} // namespace corvale::test
