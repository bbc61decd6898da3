#include "devices/linux/AlsaInputDeviceCatalogue.h"

#if defined(__linux__)

#include "devices/PhysicalFormatRules.h"
#include "devices/linux/AlsaCaptureAudioIODevice.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace corvale::detail
{

namespace
{
// The rates the framework's ALSA device tests, in its order.
std::vector<double> candidateRates()
{
    std::vector<double> rates;
    for (double base : { 8000.0, 11025.0, 12000.0 })
        for (double rate = base; rate <= 768000.0; rate *= 2.0)
            rates.push_back (rate);
    std::sort (rates.begin(), rates.end());
    return rates;
}

constexpr int maximumChannels = 256; // what the framework clamps to
constexpr snd_pcm_uframes_t largestListedPeriod = 65536;
constexpr int preferredBufferFrameSize = 128;
constexpr double preferredSampleRate = 48000.0;

struct PcmHandle
{
    snd_pcm_t* pcm = nullptr;
    ~PcmHandle()
    {
        if (pcm != nullptr)
            snd_pcm_close (pcm);
    }
};

struct HwParams
{
    HwParams() { snd_pcm_hw_params_malloc (&params); }
    ~HwParams() { snd_pcm_hw_params_free (params); }
    snd_pcm_hw_params_t* params = nullptr;
};

std::vector<double> probeRates (snd_pcm_t* pcm)
{
    std::vector<double> rates;
    HwParams hw;

    for (auto rate : candidateRates())
        if (snd_pcm_hw_params_any (pcm, hw.params) >= 0
            && snd_pcm_hw_params_test_rate (pcm, hw.params, (unsigned int) rate, 0) == 0)
            rates.push_back (rate);

    if (rates.empty() && snd_pcm_hw_params_any (pcm, hw.params) >= 0)
    {
        unsigned int low = 0, high = 0;
        if (snd_pcm_hw_params_get_rate_min (hw.params, &low, nullptr) >= 0
            && snd_pcm_hw_params_get_rate_max (hw.params, &high, nullptr) >= 0 && low == high)
            for (auto rate : candidateRates())
                if (sampleRateMatches ((double) low, rate))
                    rates.push_back (rate);
    }

    return rates;
}

// Period sizes under the access mode and sample format the capture device opens with, as
// the powers of two the device accepts exactly.
std::vector<std::int32_t> probePeriodSizes (snd_pcm_t* pcm)
{
    HwParams hw;
    if (snd_pcm_hw_params_any (pcm, hw.params) < 0)
        return {};

    AlsaCaptureAudioIODevice::AccessAndFormat chosen;
    if (AlsaCaptureAudioIODevice::chooseAccessAndFormat (pcm, hw.params, false, chosen).isNotEmpty())
        return {};

    snd_pcm_uframes_t low = 0, high = 0;
    int lowDir = 0, highDir = 0;
    if (snd_pcm_hw_params_get_period_size_min (hw.params, &low, &lowDir) < 0
        || snd_pcm_hw_params_get_period_size_max (hw.params, &high, &highDir) < 0)
        return {};

    if (lowDir > 0)
        ++low;
    if (highDir < 0 && high > 0)
        --high;
    high = std::min (high, largestListedPeriod);
    if (low == 0 || low > high)
        return {};

    snd_pcm_uframes_t size = 1;
    while (size < low)
        size *= 2;

    std::vector<std::int32_t> sizes;
    if (size > high)
    {
        sizes.push_back ((std::int32_t) low);
        return sizes;
    }

    for (; size <= high; size *= 2)
        if (snd_pcm_hw_params_test_period_size (pcm, hw.params, size, 0) == 0)
            sizes.push_back ((std::int32_t) size);

    return sizes;
}

juce::String hintValue (const void* hint, const char* key)
{
    char* value = snd_device_name_get_hint (hint, key);
    auto text = juce::String::fromUTF8 (value);
    ::free (value);
    return text;
}

struct PcmName
{
    juce::String id, name;
};

// The capture PCMs in the framework's order and with its names. The framework adds
// "default" and "pulse" only after probing them; a probe here filters them the same way.
std::vector<PcmName> enumerateCapturePcms()
{
    std::vector<PcmName> inputs;
    juce::StringArray outputIds;
    void** hints = nullptr;

    if (snd_device_name_hint (-1, "pcm", &hints) == 0)
    {
        for (auto** h = hints; *h != nullptr; ++h)
        {
            const auto id = hintValue (*h, "NAME");
            const auto description = hintValue (*h, "DESC");
            const auto ioid = hintValue (*h, "IOID");

            if (id.isEmpty() || id.startsWith ("default:") || id.startsWith ("sysdefault:") || id.startsWith ("plughw:")
                || id == "null")
                continue;

            auto name = description.replace ("\n", "; ");
            if (name.isEmpty())
                name = id;

            if (ioid != "Input" && ! id.startsWith ("dsnoop"))
                outputIds.add (id);
            if (ioid != "Output" && ! id.startsWith ("dmix"))
                inputs.push_back ({ id, name });
        }
        snd_device_name_free_hint (hints);
    }

    if (! outputIds.contains ("default"))
        inputs.push_back ({ "default", "Default ALSA Input" });
    if (! outputIds.contains ("pulse"))
        inputs.push_back ({ "pulse", "Pulseaudio input" });

    for (const char* first : { "pulse", "default" })
    {
        auto found = std::find_if (inputs.begin(), inputs.end(), [first] (const PcmName& p) { return p.id == first; });
        if (found != inputs.end())
            std::rotate (inputs.begin(), found, found + 1);
    }

    juce::StringArray names;
    for (const auto& input : inputs)
        names.add (input.name);
    names.appendNumbersToDuplicates (false, true);
    for (size_t i = 0; i < inputs.size(); ++i)
        inputs[i].name = names[(int) i];

    return inputs;
}

void silenceAlsaErrors (const char*, int, const char*, int, const char*, va_list) {}

} // namespace
} // namespace corvale::detail

// ALSA's header declares this function outside its extern "C" block, so the name it gives C++
// does not link; this binds the library's C symbol under a name of our own.
extern "C" snd_local_error_handler_t corvaleSetLocalAlsaErrorHandler (snd_local_error_handler_t handler) __asm__(
    "snd_lib_error_set_local");

namespace corvale::detail
{
namespace
{

// Probing half-configured plug-in PCMs makes ALSA print to stderr. The process-wide error
// handler belongs to the host (and every other plug-in in it), so only this thread's own
// handler is set, for the length of a scan, and ALSA consults it only while the process's
// handler is still ALSA's default one. A host that installed its own keeps getting every error.
class ScopedQuietAlsaErrors
{
public:
    ScopedQuietAlsaErrors() : previous (corvaleSetLocalAlsaErrorHandler (&silenceAlsaErrors)) {}
    ~ScopedQuietAlsaErrors() { corvaleSetLocalAlsaErrorHandler (previous); }

    ScopedQuietAlsaErrors (const ScopedQuietAlsaErrors&) = delete;
    ScopedQuietAlsaErrors& operator= (const ScopedQuietAlsaErrors&) = delete;

private:
    snd_local_error_handler_t previous;
};

// The PCM types whose open makes this process a client of a sound server. Opening one
// inside a host that is itself that server's client (Ardour on JACK) can take the host's
// own connection down, and it blocks for as long as the server does not answer.
bool isSoundServerType (const char* type)
{
    for (const char* server : { "jack", "pulse", "pipewire" })
        if (std::strcmp (type, server) == 0)
            return true;
    return false;
}

constexpr int deepestPcmChain = 8;

bool dependsOnSoundServer (snd_config_t* top, snd_config_t* pcm, int depth);

// A slave given by name (looked up among the PCM definitions) or inline.
bool slaveDependsOnSoundServer (snd_config_t* top, snd_config_t* slave, int depth)
{
    if (snd_config_get_type (slave) == SND_CONFIG_TYPE_COMPOUND)
        return dependsOnSoundServer (top, slave, depth + 1);

    const char* name = nullptr;
    if (snd_config_get_string (slave, &name) < 0 || name == nullptr)
        return false;

    snd_config_t* definition = nullptr;
    if (snd_config_search_definition (top, "pcm", name, &definition) < 0)
        return false;
    const bool result = dependsOnSoundServer (top, definition, depth + 1);
    snd_config_delete (definition);
    return result;
}

// Reads the PCM's definition and those of the PCMs it stacks on; nothing is opened.
bool dependsOnSoundServer (snd_config_t* top, snd_config_t* pcm, int depth)
{
    if (depth > deepestPcmChain)
        return false;

    snd_config_t* node = nullptr;
    const char* type = nullptr;
    if (snd_config_search (pcm, "type", &node) >= 0 && snd_config_get_string (node, &type) >= 0 && type != nullptr
        && isSoundServerType (type))
        return true;

    for (const char* key : { "slave.pcm", "capture.pcm", "playback.pcm" })
        if (snd_config_search (pcm, key, &node) >= 0 && slaveDependsOnSoundServer (top, node, depth))
            return true;

    // A slave named as a pcm_slave definition.
    const char* slaveName = nullptr;
    if (snd_config_search (pcm, "slave", &node) >= 0 && snd_config_get_string (node, &slaveName) >= 0
        && slaveName != nullptr)
    {
        snd_config_t* slaveDefinition = nullptr;
        if (snd_config_search_definition (top, "pcm_slave", slaveName, &slaveDefinition) >= 0)
        {
            snd_config_t* slavePcm = nullptr;
            const bool result = snd_config_search (slaveDefinition, "pcm", &slavePcm) >= 0
                             && slaveDependsOnSoundServer (top, slavePcm, depth);
            snd_config_delete (slaveDefinition);
            if (result)
                return true;
        }
    }

    // The multi type's slaves.NAME.pcm.
    if (snd_config_search (pcm, "slaves", &node) >= 0 && snd_config_get_type (node) == SND_CONFIG_TYPE_COMPOUND)
    {
        snd_config_iterator_t i, next;
        snd_config_for_each (i, next, node)
        {
            snd_config_t* slavePcm = nullptr;
            if (snd_config_search (snd_config_iterator_entry (i), "pcm", &slavePcm) >= 0
                && slaveDependsOnSoundServer (top, slavePcm, depth))
                return true;
        }
    }
    return false;
}
} // namespace

bool AlsaInputDeviceCatalogue::isSoundServerClient (const juce::String& pcmName)
{
    // A reference of our own to the configuration: the host may reload ALSA's meanwhile.
    snd_config_t* top = nullptr;
    if (snd_config_update_ref (&top) < 0 || top == nullptr)
        return false;

    bool result = false;
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition (top, "pcm", pcmName.toRawUTF8(), &definition) >= 0)
    {
        result = dependsOnSoundServer (top, definition, 0);
        snd_config_delete (definition);
    }
    snd_config_unref (top);
    return result;
}

AlsaInputDeviceCatalogue::AlsaInputDeviceCatalogue() = default;

AlsaInputDeviceCatalogue::~AlsaInputDeviceCatalogue() = default;

std::optional<AlsaInputDevice> AlsaInputDeviceCatalogue::probe (const juce::String& pcmName, const juce::String& name,
                                                                bool& busy)
{
    busy = false;
    PcmHandle handle;
    const auto opened = snd_pcm_open (&handle.pcm, pcmName.toRawUTF8(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened < 0)
    {
        busy = (opened == -EBUSY);
        return std::nullopt;
    }

    HwParams hw;
    unsigned int minChannels = 0, maxChannels = 0;
    if (snd_pcm_hw_params_any (handle.pcm, hw.params) < 0
        || snd_pcm_hw_params_get_channels_min (hw.params, &minChannels) < 0
        || snd_pcm_hw_params_get_channels_max (hw.params, &maxChannels) < 0)
        return std::nullopt;

    const int channels = (int) std::min (maxChannels, (unsigned int) maximumChannels);
    if (channels < 1)
        return std::nullopt;

    AlsaInputDevice device;
    auto& record = device.record;
    record.uid = pcmName;
    record.name = name;
    record.inputChannelCount = channels;
    for (int n = 1; n <= channels; ++n)
        record.inputChannelNames.add ("Input " + juce::String (n));

    record.availableSampleRates = probeRates (handle.pcm);
    if (record.availableSampleRates.empty())
        return std::nullopt;

    record.availableBufferSizes = probePeriodSizes (handle.pcm);

    // A closed ALSA device has no current format: report the one an open would pick.
    const auto& rates = record.availableSampleRates;
    if (std::find (rates.begin(), rates.end(), preferredSampleRate) != rates.end())
        record.nominalSampleRate = preferredSampleRate;
    else
    {
        auto atLeast44k = std::find_if (rates.begin(), rates.end(), [] (double r) { return r >= 44100.0; });
        record.nominalSampleRate = atLeast44k != rates.end() ? *atLeast44k : rates.front();
    }

    const auto& sizes = record.availableBufferSizes;
    if (std::find (sizes.begin(), sizes.end(), preferredBufferFrameSize) != sizes.end())
        record.bufferFrameSize = preferredBufferFrameSize;
    else if (! sizes.empty())
        record.bufferFrameSize = sizes.front();

    snd_pcm_info_t* info = nullptr;
    snd_pcm_info_malloc (&info);
    if (snd_pcm_info (handle.pcm, info) >= 0)
        device.cardIndex = snd_pcm_info_get_card (info);
    snd_pcm_info_free (info);

    return device;
}

void AlsaInputDeviceCatalogue::scan()
{
    const ScopedQuietAlsaErrors quiet;

    // The names and order are the framework's ALSA type's, without its scan: that scan opens
    // "default" and "pulse" to see whether they exist, and either may be a sound server's
    // client. Here a PCM is only opened once its definition shows it is not one.
    std::vector<AlsaInputDevice> found;
    for (const auto& pcm : enumerateCapturePcms())
    {
        if (isSoundServerClient (pcm.id))
            continue;

        bool busy = false;
        if (auto described = probe (pcm.id, pcm.name, busy))
        {
            described->juceDeviceName = pcm.name;
            found.push_back (std::move (*described));
        }
        else if (busy)
        {
            if (const auto* previous = findByUid (pcm.id))
                found.push_back (*previous);
        }
    }

    devices = std::move (found);
    scanned = true;
}

const AlsaInputDevice* AlsaInputDeviceCatalogue::findByUid (const juce::String& uid) const
{
    for (const auto& device : devices)
        if (device.record.uid == uid)
            return &device;
    return nullptr;
}

const AlsaInputDevice* AlsaInputDeviceCatalogue::findByJuceName (const juce::String& juceDeviceName) const
{
    for (const auto& device : devices)
        if (device.juceDeviceName == juceDeviceName)
            return &device;
    return nullptr;
}

std::unique_ptr<juce::AudioIODevice> AlsaInputDeviceCatalogue::createCaptureDevice (const juce::String& juceDeviceName)
{
    const auto* device = findByJuceName (juceDeviceName);
    if (device == nullptr)
        return nullptr;
    return std::make_unique<AlsaCaptureAudioIODevice> (device->record, device->juceDeviceName);
}

} // namespace corvale::detail

#endif
