#pragma once

#include "CardSignal.h"

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>

namespace corvale::card
{

// The card as its ALSA configuration describes it: one rate, one period size, one sample format,
// one channel count and the access modes it offers, as a real interface fixes them; how far its
// crystal is off; what it plays; and the folder of its control channel.
//
//   pcm.NAME {
//       type corvale
//       rate 48000            skew_ppm 104          channels 2        period 128
//       format FLOAT_LE       access interleaved    (or noninterleaved, or both)
//       signal tones          (or impulses, with impulse_interval FRAMES)
//       wake_jitter_us 0      control "/private/folder"
//   }
struct CardSettings
{
    CardSignalSettings signal;
    std::int64_t skewPartsPerBillion = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
    bool interleaved = true, nonInterleaved = false;
    unsigned int periodFrames = 128;
    std::int64_t wakeJitterMicroseconds = 0;
    std::string controlFolder;

    // Reads the PCM's own block; returns 0 or a negative errno, with the reason in error.
    int parse (snd_config_t* conf, std::string& error);
};

} // namespace corvale::card
