# `cmake --install build --prefix DIR`: the programs, the shared libraries
# with the in-process class registration file beside them, the library's
# header, a desktop entry with icons, the CLI's man page and the guide.
# Everything finds everything else relative to itself, so the installed tree
# can be moved as a whole (the desktop entry aside, which names the program
# by its absolute path). cmake/ZorvPackage.cmake makes a Debian package of it.
include(GNUInstallDirs)

set(programs zorvcap-cli)
if(ZORV_BUILD_APP)
  list(APPEND programs ZorvCap)
endif()
foreach(program ${programs})
  # The build tree keeps its libraries in lib/ whatever the installed
  # tree's folder is called.
  set(runpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    string(APPEND runpath ":$ORIGIN/../lib")
  endif()
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "${runpath}")
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

foreach(library Qelapi zorvplatform zorvcodecs VIC32 PauseVideoFilter)
  set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()

# Paths in the registration file are relative to the file, which the
# platform library looks for in its own folder.
install(FILES ${CMAKE_BINARY_DIR}/lib/zorv-classes.reg DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/capture_library/exports/Qelapi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(ZORV_BUILD_APP)
  set(desktop ${CMAKE_SOURCE_DIR}/capture_app/resources/desktop)
  # The entry's Exec is the installed program's absolute path, known only
  # when installing (--prefix, DESTDIR): launchers refuse a bare name that
  # is not on PATH. Moving the tree afterwards leaves the entry pointing
  # at the first place.
  install(CODE "
    set(entry \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/zorvcap.desktop\")
    if(NOT IS_ABSOLUTE \"\${CMAKE_INSTALL_PREFIX}\")
      message(FATAL_ERROR \"the desktop entry needs an absolute installation prefix\")
    endif()
    file(READ \"${desktop}/zorvcap.desktop.in\" text)
    string(REPLACE \"@ZORVCAP_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ZorvCap\" text \"\${text}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${entry}\")
    file(WRITE \"\$ENV{DESTDIR}\${entry}\" \"\${text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${entry}\")
  ")
  install(FILES ${desktop}/zorvcap.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
          RENAME io.github.zorvcap.zorvcap.metainfo.xml)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/ZorvCap.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${desktop}/zorvcap.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 16 32 48 128)
    install(FILES ${desktop}/zorvcap-${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME zorvcap.png)
  endforeach()
endif()
install(FILES ${CMAKE_SOURCE_DIR}/docs/man/zorvcap-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/user-guide.md ${CMAKE_SOURCE_DIR}/platform/devices/v4l2/devices.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/images DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
