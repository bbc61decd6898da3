// Writes the product's icon as a 1024 x 1024 RGBA PNG to the path given; the build embeds it.
#include "CorvaleIconArt.h"

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: corvale-icon <output.png>\n";
        return 2;
    }
    const juce::File out (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    out.deleteFile();
    juce::FileOutputStream stream (out);
    juce::PNGImageFormat png;
    if (stream.failedToOpen() || ! png.writeImageToStream (corvale::drawCorvaleIcon (1024), stream))
    {
        std::cerr << "corvale-icon: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
