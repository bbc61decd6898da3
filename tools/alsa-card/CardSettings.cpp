/*
 * Parses the PCM's ALSA configuration block into these settings, one field per node, and stops at
 * the first unknown or invalid field with -EINVAL and a message naming it. Fields the block leaves
 * out keep their defaults. The keys comment, type and hint are skipped.
 */
#include "CardSettings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

namespace corvale::card
{

namespace
{
// The only rates the card accepts, whatever the broader range check allows.
constexpr unsigned int supportedRates[] = { 44100, 48000, 88200, 96000 };
// The inclusive bounds for the period field.
constexpr long smallestPeriod = 32, largestPeriod = 4096;

// False when the node is not an integer or lies outside [low, high] inclusive. Value may still be
// written when it returns false.
bool readInteger (snd_config_t* node, long low, long high, long& value)
{
    return snd_config_get_integer (node, &value) >= 0 && value >= low && value <= high;
}

bool readString (snd_config_t* node, std::string& value)
{
    const char* text = nullptr;
    if (snd_config_get_string (node, &text) < 0 || text == nullptr)
        return false;
    value = text;
    return true;
}
} // namespace

int CardSettings::parse (snd_config_t* conf, std::string& error)
{
    snd_config_iterator_t i, next;
    snd_config_for_each (i, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry (i);
        const char* key = nullptr;
        if (snd_config_get_id (node, &key) < 0)
            continue;
        const std::string id (key);
        long integer = 0;
        std::string text;

        // These keys are not card settings, so they pass without being checked.
        if (id == "comment" || id == "type" || id == "hint")
            continue;

        bool valid = true;
        if (id == "rate")
        {
            // Two checks: the value must first lie in 1..768000, then appear in supportedRates.
            // For example, 48000 passes and 32000 fails the second check.
            valid = readInteger (node, 1, 768000, integer);
            signal.rateHz = (unsigned int) integer;
            valid = valid && std::find (std::begin (supportedRates), std::end (supportedRates), signal.rateHz) != std::end (supportedRates);
        }
        else if (id == "skew_ppm")
        {
            double ppm = 0.0;
            // get_ireal accepts an integer or a real. The magnitude must stay under 100000 ppm.
            valid = snd_config_get_ireal (node, &ppm) >= 0 && std::abs (ppm) < 100000.0;
            // ppm becomes parts per billion, so 104 ppm gives 104000.
            skewPartsPerBillion = (std::int64_t) std::llround (ppm * 1000.0);
        }
        else if (id == "channels")
        {
            valid = readInteger (node, 1, CardSignalSettings::maximumChannels, integer);
            signal.channels = (int) integer;
        }
        else if (id == "period")
        {
            valid = readInteger (node, smallestPeriod, largestPeriod, integer);
            periodFrames = (unsigned int) integer;
        }
        else if (id == "format")
        {
            valid = readString (node, text);
            // A sample format name becomes its enum value. It must also be one CardSignal can
            // encode.
            format = snd_pcm_format_value (text.c_str());
            valid = valid && CardSignal::isSupported (format);
        }
        else if (id == "access")
        {
            // "both" sets both flags, "interleaved" sets only interleaved, and "noninterleaved"
            // sets only nonInterleaved.
            valid = readString (node, text) && (text == "interleaved" || text == "noninterleaved" || text == "both");
            interleaved = text != "noninterleaved";
            nonInterleaved = text != "interleaved";
        }
        else if (id == "signal")
        {
            valid = readString (node, text) && (text == "tones" || text == "impulses");
            signal.impulses = text == "impulses";
        }
        else if (id == "impulse_interval")
        {
            valid = readInteger (node, 1, 10000000, integer);
            signal.impulseInterval = (std::uint64_t) integer;
        }
        else if (id == "wake_jitter_us")
        {
            valid = readInteger (node, 0, 1000000, integer);
            wakeJitterMicroseconds = integer;
        }
        else if (id == "control")
            valid = readString (node, controlFolder);
        else
        {
            error = "unknown field " + id;
            return -EINVAL;
        }

        // Each branch assigns before its validity is known, so a rejected value may already sit in
        // the settings when this returns.
        if (! valid)
        {
            error = "invalid value for " + id;
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace corvale::card
