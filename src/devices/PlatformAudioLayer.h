#pragma once

// The platform's audio layer as its users know it, for the status sentences that name it:
// a sentence stays one literal, and a user on Linux never reads about another system's.
#if defined(__APPLE__)
#define CORVALE_AUDIO_LAYER "Core Audio"
#else
#define CORVALE_AUDIO_LAYER "ALSA"
#endif
