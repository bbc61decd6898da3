# Where `cmake --install` and the package put what ships. Linux hosts search lib/vst3 and
# lib/lv2 under /usr and /usr/local (and ~/.vst3, ~/.lv2 per user: scripts/install-user), never
# the multiarch library folder, so these are not GNUInstallDirs' LIBDIR.
include(GNUInstallDirs)

set(CORVALE_INSTALL_VST3_DIR "lib/vst3" CACHE STRING "Where the VST3 bundle is installed, under the prefix")
set(CORVALE_INSTALL_LV2_DIR "lib/lv2" CACHE STRING "Where the LV2 bundle is installed, under the prefix")

# The bundles are rebuilt around their binaries, so that `cmake --install --strip` and the
# package strip them (a bundle folder copied whole would ship the debug information).
if(TARGET Corvale_VST3)
    # JUCE names the binary's folder inside the bundle after the architecture (x86_64-linux).
    get_target_property(corvale_vst3_binary_dir Corvale_VST3 LIBRARY_OUTPUT_DIRECTORY)
    get_filename_component(corvale_vst3_arch "${corvale_vst3_binary_dir}" NAME)
    install(TARGETS Corvale_VST3
        LIBRARY DESTINATION "${CORVALE_INSTALL_VST3_DIR}/Corvale.vst3/Contents/${corvale_vst3_arch}"
        COMPONENT plugins)
endif()

if(TARGET Corvale_LV2)
    install(TARGETS Corvale_LV2
        LIBRARY DESTINATION "${CORVALE_INSTALL_LV2_DIR}/Corvale.lv2"
        COMPONENT plugins)
    # The bundle's description, written next to the binary after each build.
    install(DIRECTORY "$<TARGET_FILE_DIR:Corvale_LV2>/"
        DESTINATION "${CORVALE_INSTALL_LV2_DIR}/Corvale.lv2"
        COMPONENT plugins
        FILES_MATCHING PATTERN "*.ttl")
endif()

if(TARGET Corvale_Standalone)
    install(TARGETS Corvale_Standalone RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT applications)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/corvale.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
        COMPONENT applications)
    # The entry's icon (Icon=corvale): the window's own, 1024 pixels square, which the icon
    # theme's folders hold as the double-density 512 x 512 icon.
    install(FILES "${PROJECT_SOURCE_DIR}/resources/CorvaleIcon.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512@2/apps"
        RENAME corvale.png
        COMPONENT applications)
endif()

if(TARGET corvale-host)
    install(TARGETS corvale-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT applications)
endif()

# Removes every file the last install wrote (install_manifest.txt), then the folders it left
# empty, up to the configured prefix (an install with --prefix runs Uninstall.cmake itself).
add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -D "MANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt"
        -D "PREFIX=${CMAKE_INSTALL_PREFIX}" -P "${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake"
    COMMENT "Removing what the last install wrote"
    VERBATIM)
