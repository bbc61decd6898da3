# The Debian package: `cpack -G DEB` in a release build folder (README: Packaging). It holds
# what `cmake --install` installs, under /usr, with the binaries stripped; its dependencies are
# what dpkg-shlibdeps finds the binaries linked against, so they follow the build, not a list.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvale)
set(CPACK_PACKAGE_VENDOR "Corvale")
set(CPACK_PACKAGE_CONTACT "Corvale <support@corvale.audio>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brings a second audio input device into a host's track")
set(CPACK_PACKAGE_DESCRIPTION
    "An audio effect plug-in (VST3 and LV2) and Standalone that opens a second audio input\n\
device and plays it, live and clock-corrected, into the host's track, reporting its latency.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvale.audio")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What JUCE opens at run time with dlopen, which dpkg-shlibdeps cannot see: X11 for the
# Standalone's and the editors' windows, JACK for the Standalone's JACK devices. Hosts and the
# headless corvale-host run without them, so they are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxrender1, libxss1, libjack-jackd2-0 | libjack0")
# One package with every component.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
