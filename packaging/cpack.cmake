# Packages of the tool and the library, built with cpack from a finished build:
#   Linux:   a Debian package (cpack -G DEB) with everything `cmake --install`
#            installs under /usr: the tool, the shared and static library, the
#            header, the CMake and pkg-config files, the man page and the udev
#            rule; its postinst has udev reload its rules.
#   Windows: a zip (cpack -G ZIP) with the self-contained iolink-update.exe,
#            masterlink.dll with its import library, the header and README.md.
# scripts/ci/packages.sh builds both and checks what they hold.

set(CPACK_PACKAGE_NAME iolink-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "iolink-master-tools")
set(CPACK_PACKAGE_CONTACT "iolink-master-tools maintainers <maintainers@iolink-master-tools.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Firmware updater for USB IO-Link masters, and the masterlink library")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
# Only what this file names: no source package, no other generators.
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  # Only the components a Windows user needs, installed into one tree.
  set(CPACK_INSTALL_CMAKE_PROJECTS "")
  foreach(component tool library devel readme)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
         "${CMAKE_BINARY_DIR};${PROJECT_NAME};${component};/")
  endforeach()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "iolink-update finds the USB IO-Link masters attached to this computer and\n"
      "updates their firmware. The package also holds the masterlink library\n"
      "(shared and static, header, CMake and pkg-config files) and a udev rule\n"
      "that binds the USB serial driver to the masters, gives their ports to the\n"
      "dialout group and keeps modem managers away from them.")
  # The shared library's dependencies as dpkg-shlibdeps finds them; without
  # it (no dpkg-dev), those of a C++ program.
  find_program(MLINK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(MLINK_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "udev")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
      ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
