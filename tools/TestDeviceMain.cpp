// Runs the test device for scripts and demos: our virtual sound card behind a private ALSA
// configuration with the PCM "corvale_test_tone". Writes the environment a process needs to see
// the device to the given file (sourceable by a shell; it also names the card's control folder),
// then runs until SIGINT or SIGTERM and removes what it made.
//
//   corvale-test-device --env-file PATH [--rate HZ] [--period FRAMES] [--skew-ppm PPM]
//       [--channels N] [--format FLOAT_LE|S32_LE|S24_LE|S24_3LE|S16_LE]
//       [--access interleaved|noninterleaved|both] [--jitter-us US]
//
// Faults on command, for a card that is running (FOLDER is CORVALE_CARD_CONTROL from the
// environment file):
//
//   corvale-test-device --fault FOLDER stall MS owed|lost | lose FRAMES | skew PPM
//                                      | unplug | io-error | mute | clear

#include "CardControlBlock.h"
#include "support/TestDevice.h"

#include <atomic>
#include <cerrno>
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

void requestExit (int)
{
    keepRunning.store (false);
}

int usage()
{
    std::fprintf (
        stderr, "usage: corvale-test-device --env-file PATH [--rate HZ] [--period FRAMES] [--skew-ppm PPM]\n"
                "           [--channels N] [--format NAME] [--access MODE] [--jitter-us US]\n"
                "       corvale-test-device --fault FOLDER stall MS owed|lost | lose FRAMES | skew PPM\n"
                "           | unplug | io-error | mute | clear\n");
    return 2;
}

int commandFault (int argc, char** argv)
{
    corvale::card::CardControlMapping mapping;
    if (argc < 4 || ! mapping.open (argv[2]))
    {
        std::fprintf (stderr, "corvale-test-device: no running card in %s\n", argc > 2 ? argv[2] : "(none)");
        return argc < 4 ? usage() : 1;
    }
    auto& block = *mapping.get();
    const std::string kind = argv[3];
    const char* argument = argc > 4 ? argv[4] : nullptr;

    if (kind == "stall" && argument != nullptr && argc > 5)
        corvale::card::commandStall (block, std::atoll (argument), std::strcmp (argv[5], "owed") == 0);
    else if (kind == "lose" && argument != nullptr)
        corvale::card::commandLoss (block, std::atoll (argument));
    else if (kind == "skew" && argument != nullptr)
        corvale::card::commandSkew (block, std::atof (argument));
    else if (kind == "unplug")
        block.failureCode.store (-ENODEV);
    else if (kind == "io-error")
        block.failureCode.store (-EIO);
    else if (kind == "mute")
        block.muted.store (1);
    else if (kind == "clear")
    {
        block.failureCode.store (0);
        block.muted.store (0);
    }
    else
        return usage();
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "--fault") == 0)
        return commandFault (argc, argv);

    std::string envFile;
    corvale::test::TestDevice::Options options;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--env-file")
            envFile = value;
        else if (option == "--rate")
            options.sampleRateHz = std::atoi (value);
        else if (option == "--period")
            options.periodFrames = std::atoi (value);
        else if (option == "--skew-ppm")
            options.skewPpm = std::atof (value);
        else if (option == "--channels")
            options.channels = std::atoi (value);
        else if (option == "--format")
            options.format = value;
        else if (option == "--access")
            options.access = value;
        else if (option == "--jitter-us")
            options.wakeJitterMicroseconds = std::atoi (value);
        else
            return usage();
    }

    if (envFile.empty() || options.sampleRateHz <= 0 || options.periodFrames <= 0)
        return usage();

    std::signal (SIGINT, requestExit);
    std::signal (SIGTERM, requestExit);

    corvale::test::TestDevice device;
    if (! device.start (options))
    {
        std::fprintf (stderr, "corvale-test-device: %s\n", device.getLastError().c_str());
        return 1;
    }

    {
        const auto temporary = envFile + ".part";
        std::ofstream out (temporary);
        for (const auto& [name, value] : device.getEnvironment())
            out << "export " << name << "='" << value << "'\n";
        out << "export CORVALE_CARD_CONTROL='" << device.getControlFolder() << "'\n";
        out.close();
        std::rename (temporary.c_str(), envFile.c_str());
    }

    std::printf ("corvale-test-device: card \"%s\" at %d Hz, crystal %+.1f ppm; environment in %s\n",
                 corvale::test::TestDevice::uid, options.sampleRateHz, options.skewPpm, envFile.c_str());
    std::fflush (stdout);

    while (keepRunning.load())
        usleep (50000);

    // Frames the card lost because its reader came back later than its buffer lasts: on a
    // loaded machine these, not the product, explain gaps downstream.
    std::printf ("corvale-test-device: %llu overrun(s) reported to readers; a reader came at most %.1f ms "
                 "after its wake-up\n",
                 (unsigned long long) device.getOverrunCount(), device.getLongestWakeDelayMilliseconds());
    device.stop();
    std::remove (envFile.c_str());
    return 0;
}
