// Runs the test device for scripts and demos: a private jackd with the dummy driver, the
// tone client and a private ALSA configuration with the PCM "corvale_test_tone". Writes
// the environment a process needs to see the device to the given file (sourceable by a
// shell), then runs until SIGINT or SIGTERM and stops everything it started.
//
//   corvale-test-device --env-file PATH [--rate HZ] [--period FRAMES]

#include "support/TestDevice.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
std::atomic<bool> keepRunning { true };

void requestExit (int) { keepRunning.store (false); }
} // namespace

int main (int argc, char** argv)
{
    std::string envFile;
    int rate = 48000, period = 128;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp (argv[i], "--env-file") == 0)
            envFile = argv[i + 1];
        else if (std::strcmp (argv[i], "--rate") == 0)
            rate = std::atoi (argv[i + 1]);
        else if (std::strcmp (argv[i], "--period") == 0)
            period = std::atoi (argv[i + 1]);
    }

    if (envFile.empty() || rate <= 0 || period <= 0)
    {
        std::fprintf (stderr, "usage: corvale-test-device --env-file PATH [--rate HZ] [--period FRAMES]\n");
        return 2;
    }

    std::signal (SIGINT, requestExit);
    std::signal (SIGTERM, requestExit);

    corvale::test::TestDevice device;
    if (! device.start (rate, period))
    {
        std::fprintf (stderr, "corvale-test-device: %s\n", device.getLastError().c_str());
        return 1;
    }

    {
        const auto temporary = envFile + ".part";
        std::ofstream out (temporary);
        for (const auto& [name, value] : device.getEnvironment())
            out << "export " << name << "='" << value << "'\n";
        out.close();
        std::rename (temporary.c_str(), envFile.c_str());
    }

    std::printf ("corvale-test-device: device \"%s\" running at %d Hz; environment in %s\n",
                 corvale::test::TestDevice::uid, rate, envFile.c_str());
    std::fflush (stdout);

    while (keepRunning.load() && device.isServerRunning())
        usleep (50000);

    device.stop();
    std::remove (envFile.c_str());
    return 0;
}
