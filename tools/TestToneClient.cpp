// A JACK client named "tone" that plays one sine per output port ("out_1", "out_2", ...),
// each at its own frequency, so that whoever records the ports can tell the channels
// apart and measure what arrived. It runs until SIGINT or SIGTERM, or until the server
// goes away.
//
//   corvale-test-tone [--amplitude A] [frequency-of-out_1 frequency-of-out_2 ...]
//
// Defaults: amplitude 0.5, two ports at 440 Hz and 1000 Hz.

#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
struct ToneState
{
    // Set once in main and never changed after activation; the process callback reads it through
    // the pointer passed at registration.
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
    std::vector<double> frequencies;
    // One phase per frequency, kept between callbacks so each sine carries on across block
    // boundaries without a jump.
    std::vector<double> phases;
    double amplitude = 0.5;
    // Replaced by the server's rate once connected and again whenever the server reports a new
    // rate.
    double sampleRate = 48000.0;
};

// Cleared from the signal handlers and from JACK's shutdown callback; polled by the loop at the
// end of main.
std::atomic<bool> keepRunning { true };

void requestExit (int) { keepRunning.store (false); }

void serverShutDown (void*) { keepRunning.store (false); }

// Called on JACK's real-time thread: never blocks or allocates.
int process (jack_nframes_t frames, void* arg)
{
    auto& state = *static_cast<ToneState*> (arg);
    constexpr double twoPi = 6.283185307179586;

    for (size_t p = 0; p < state.ports.size(); ++p)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (state.ports[p], frames));
        // At 440 Hz and 48000 Hz this is 2π·440/48000 ≈ 0.0576 radians per frame, about 109 frames
        // per cycle.
        const double increment = twoPi * state.frequencies[p] / state.sampleRate;
        double phase = state.phases[p];

        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            out[i] = (float) (state.amplitude * std::sin (phase));
            phase += increment;
            // Wrapping keeps the phase small so sin stays precise over a long run; one subtraction
            // is enough while the frequency is below the sample rate.
            if (phase >= twoPi)
                phase -= twoPi;
        }

        state.phases[p] = phase;
    }

    return 0;
}

int sampleRateChanged (jack_nframes_t rate, void* arg)
{
    static_cast<ToneState*> (arg)->sampleRate = (double) rate;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    ToneState state;

    for (int i = 1; i < argc; ++i)
    {
        // Any argument other than --amplitude is read as a frequency; text that atof cannot parse
        // gives 0 Hz, a silent port.
        if (std::strcmp (argv[i], "--amplitude") == 0 && i + 1 < argc)
            state.amplitude = std::atof (argv[++i]);
        else
            state.frequencies.push_back (std::atof (argv[i]));
    }

    if (state.frequencies.empty())
        state.frequencies = { 440.0, 1000.0 };

    // Sized before activation so the real-time callback only indexes and never allocates.
    state.phases.assign (state.frequencies.size(), 0.0);

    jack_status_t status {};
    // Fail rather than launch a server, and fail rather than take another name if "tone" is in
    // use.
    state.client = jack_client_open ("tone", (jack_options_t) (JackNoStartServer | JackUseExactName), &status);
    if (state.client == nullptr)
    {
        std::fprintf (stderr, "corvale-test-tone: cannot connect to the JACK server (status 0x%x)\n", (unsigned) status);
        return 1;
    }

    // Read before activation so the first callback already uses the server's rate.
    state.sampleRate = (double) jack_get_sample_rate (state.client);

    for (size_t p = 0; p < state.frequencies.size(); ++p)
    {
        const auto name = "out_" + std::to_string (p + 1);
        auto* port = jack_port_register (state.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (port == nullptr)
        {
            std::fprintf (stderr, "corvale-test-tone: cannot register %s\n", name.c_str());
            jack_client_close (state.client);
            return 1;
        }
        state.ports.push_back (port);
    }

    jack_set_process_callback (state.client, process, &state);
    jack_set_sample_rate_callback (state.client, sampleRateChanged, &state);
    jack_on_shutdown (state.client, serverShutDown, nullptr);

    std::signal (SIGINT, requestExit);
    std::signal (SIGTERM, requestExit);

    // Every callback is registered before this call, so none misses the first cycle.
    if (jack_activate (state.client) != 0)
    {
        std::fprintf (stderr, "corvale-test-tone: cannot activate the client\n");
        jack_client_close (state.client);
        return 1;
    }

    std::printf ("corvale-test-tone: playing %zu channels at %.0f Hz\n", state.frequencies.size(), state.sampleRate);
    std::fflush (stdout);

    while (keepRunning.load())
        usleep (20000);

    jack_client_close (state.client);
    return 0;
}
