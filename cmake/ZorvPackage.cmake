# `cmake --build BUILD --target package`: a Debian package of the installed
# tree under /usr (zorvcap_VERSION_ARCH.deb in BUILD). Its dependencies are
# computed from the binaries by dpkg-shlibdeps, the project's own libraries
# (found beside each other through their RPATH) aside.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvcap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZorvCap")
set(CPACK_PACKAGE_CONTACT "ZorvCap developers <zorvcap@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show, record and grab frames from TV and video capture cards")
# The long description (no semicolons: CMake would take them for list separators).
set(CPACK_PACKAGE_DESCRIPTION
    "ZorvCap shows the live picture of a TV or video capture card (V4L2), records
it with its sound into AVI files and saves still frames, and zorvcap-cli does
the same from a terminal. Qelapi, the capture library both use, is included.")
# Installed with DESTDIR under the final prefix, so that what names an
# absolute path (the desktop entry's Exec) names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries bound on first call are in no binary's NEEDED list, so
# dpkg-shlibdeps cannot see them: their packages are named here, as the
# build machine's dpkg knows them.
get_property(zorv_lazy_sonames GLOBAL PROPERTY ZORV_LAZY_SONAMES)
set(zorv_lazy_packages "")
find_program(ZORV_DPKG dpkg)
if(NOT ZORV_DPKG)
  set(zorv_lazy_sonames "")
endif()
foreach(soname IN LISTS zorv_lazy_sonames)
  execute_process(COMMAND dpkg -S "*/${soname}" OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND owner MATCHES "^([^:, ]+)")
    list(APPEND zorv_lazy_packages ${CMAKE_MATCH_1})
  else()
    message(WARNING "no Debian package owns ${soname}: the package will not depend on it")
  endif()
endforeach()
list(REMOVE_DUPLICATES zorv_lazy_packages)
list(JOIN zorv_lazy_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
