# SPDX-License-Identifier: MIT
# Packages of the tool and the library, built with cpack from a finished build:
#   Linux:   five Debian packages (cpack -G DEB), as Debian splits a tool and
#            its library, the simulator and the Python package apart:
#              iolink-update      the tools (iolink-update, iolink-device), the udev rule (its postinst has
#                                 udev reload its rules) and the man page;
#              libmasterlink0     the versioned shared library, its shlibs
#                                 file and the ldconfig trigger;
#              libmasterlink-dev  the header, the .so link, the static
#                                 library, the CMake package and masterlink.pc;
#              iolink-sim         iolink-sim and iolink-demo (simulated
#                                 masters, to try the tool without hardware)
#                                 with their man pages; it needs iolink-update
#                                 of the same version;
#              python3-masterlink the Python package masterlink (pure
#                                 Python, Architecture all); it needs
#                                 libmasterlink0 of the same version;
#            each with its copyright file and changelog. Packages come from
#            the release preset (prefix /usr, multiarch library folder).
#   Windows: a zip (cpack -G ZIP) with the self-contained iolink-update.exe,
#            masterlink.dll with its import library, the header, README.md
#            and LICENSE.
# A build that carries the stand-in firmware image is packaged only when
# MLINK_PACKAGE_FOR_SIMULATION says the packages are for simulated masters;
# the tool's
# description then says so. scripts/ci/packages.sh builds and checks all.

set(CPACK_PACKAGE_NAME iolink-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "iolink-master-tools")
set(CPACK_PACKAGE_CONTACT "iolink-master-tools maintainers <maintainers@iolink-master-tools.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
# Only what this file names: no source package, no other generators.
set(CPACK_SOURCE_GENERATOR "")

# Read by cpack itself before it packages anything: refuses a stand-in build
# unless the packages are declared to be for simulated masters.
if(image_is_standin AND NOT MLINK_PACKAGE_FOR_SIMULATION)
  set(MLINK_REFUSE_PACKAGING 1)
else()
  set(MLINK_REFUSE_PACKAGING 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake.in
               ${PROJECT_BINARY_DIR}/CPackChecks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackChecks.cmake)

set(MLINK_SIMULATION_NOTE "")
if(image_is_standin AND MLINK_PACKAGE_FOR_SIMULATION)
  string(CONCAT MLINK_SIMULATION_NOTE
      "\n\n"
      "This build is for simulated masters only: it carries a stand-in firmware\n"
      "image, not the masters' real firmware. Never use it with real masters.")
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Firmware updater for USB IO-Link masters, and the masterlink library")
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  # Only the components a Windows user needs, installed into one tree.
  set(CPACK_INSTALL_CMAKE_PROJECTS "")
  foreach(component tool library devel readme)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
         "${CMAKE_BINARY_DIR};${PROJECT_NAME};${component};/")
  endforeach()
else()
  set(CPACK_GENERATOR DEB)
  # Each package's description below starts with its own summary line (a
  # summary set for all would be put in front of each).
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Each package's own dependencies as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # "libmasterlink 0 libmasterlink0 (>= version)": programs built against this
  # version need at least this version of the library.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(CPACK_COMPONENTS_ALL tool man udev tooldoc library libdoc devel extra devdoc sim simdoc
                           python pydoc)
  foreach(component tool man udev tooldoc)
    string(TOUPPER ${component} upper)
    set(CPACK_COMPONENT_${upper}_GROUP tool_package)
  endforeach()
  foreach(component library libdoc)
    string(TOUPPER ${component} upper)
    set(CPACK_COMPONENT_${upper}_GROUP runtime_package)
  endforeach()
  foreach(component devel extra devdoc)
    string(TOUPPER ${component} upper)
    set(CPACK_COMPONENT_${upper}_GROUP dev_package)
  endforeach()
  foreach(component sim simdoc)
    string(TOUPPER ${component} upper)
    set(CPACK_COMPONENT_${upper}_GROUP sim_package)
  endforeach()
  foreach(component python pydoc)
    string(TOUPPER ${component} upper)
    set(CPACK_COMPONENT_${upper}_GROUP python_package)
  endforeach()

  # iolink-update: the library is linked into the tool, so it needs no
  # libmasterlink0.
  set(CPACK_DEBIAN_TOOL_PACKAGE_PACKAGE_NAME iolink-update)
  set(CPACK_DEBIAN_TOOL_PACKAGE_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_TOOL_PACKAGE_PACKAGE_SUGGESTS "udev")
  string(CONCAT CPACK_DEBIAN_TOOL_PACKAGE_DESCRIPTION
      "firmware updater for USB IO-Link masters\n"
      "iolink-update finds the USB IO-Link masters attached to this computer,\n"
      "reads their firmware version and edition, and updates those that can\n"
      "take the firmware it carries through their boot loader. It also flashes\n"
      "a master again whose update was interrupted.\n"
      "\n"
      "iolink-device shows and changes the device on a master's IO-Link port:\n"
      "its identification, parameters, process data and events.\n"
      "\n"
      "The package holds a udev rule that binds the USB serial driver to the\n"
      "masters, gives their ports to the dialout group and keeps modem managers\n"
      "away from them."
      "${MLINK_SIMULATION_NOTE}")
  set(CPACK_DEBIAN_TOOL_PACKAGE_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
      ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

  # libmasterlink0: dpkg's ldconfig trigger refreshes the linker cache. The
  # postinst and postrm that cpack writes for a library in /usr/lib, which
  # would call ldconfig directly, are taken out again after packaging.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_PACKAGE_NAME libmasterlink0)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_PACKAGE_SECTION libs)
  string(CONCAT CPACK_DEBIAN_RUNTIME_PACKAGE_DESCRIPTION
      "communication library for USB IO-Link masters\n"
      "masterlink talks to USB IO-Link masters over their serial port: it reads\n"
      "the master's identification, events, port state, device parameters and\n"
      "process data, and drives the master's boot loader.\n"
      "\n"
      "This package holds the shared library.")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_LIST_DIR}/debian/libmasterlink0/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/drop_ldconfig_scripts.cmake)

  set(CPACK_DEBIAN_DEV_PACKAGE_PACKAGE_NAME libmasterlink-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_PACKAGE_DEPENDS "libmasterlink0 (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_DEV_PACKAGE_DESCRIPTION
      "communication library for USB IO-Link masters (development files)\n"
      "masterlink talks to USB IO-Link masters over their serial port: it reads\n"
      "the master's identification, events, port state, device parameters and\n"
      "process data, and drives the master's boot loader.\n"
      "\n"
      "This package holds the C header, the static library and the files that\n"
      "CMake (find_package(masterlink)) and pkg-config (masterlink) use.")

  # iolink-sim: iolink-demo runs the front end of the tool of the same
  # version, built into it; its man page and the README belong to the tool.
  set(CPACK_DEBIAN_SIM_PACKAGE_PACKAGE_NAME iolink-sim)
  set(CPACK_DEBIAN_SIM_PACKAGE_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_SIM_PACKAGE_PACKAGE_DEPENDS "iolink-update (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_SIM_PACKAGE_DESCRIPTION
      "simulated USB IO-Link masters, to try iolink-update without hardware\n"
      "iolink-demo starts simulated USB IO-Link masters, presents them as USB\n"
      "serial devices in a private device tree and runs the updater's own front\n"
      "end against them: the search, the dialogue, the download, and every\n"
      "option of iolink-update given after --, with no hardware and no\n"
      "privileges.\n"
      "\n"
      "iolink-sim serves simulated masters on pseudo-terminals, for programs\n"
      "that use the masterlink library.")

  # python3-masterlink: pure Python over the shared library, which it loads
  # by its soname; the library of the same version, whose records it declares.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_PACKAGE_NAME python3-masterlink)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_PACKAGE_DEPENDS
      "python3:any, libmasterlink0 (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_PYTHON_PACKAGE_DESCRIPTION
      "USB IO-Link masters from Python (masterlink)\n"
      "The Python package masterlink talks to USB IO-Link masters through the\n"
      "masterlink library: it lists the masters, reads their identification,\n"
      "the IO-Link port's state, device parameters, process data and events,\n"
      "and raises an exception for each kind of failure. Typed, on the\n"
      "standard library alone (ctypes).")
endif()

include(CPack)
