# SPDX-License-Identifier: MIT
# The man page and the documentation folder of each Debian package, as
# Debian's rules want them: compressed with gzip -9n (the most, and no time
# stamp in the header, so that builds are reproducible), with the
# machine-readable copyright file and the changelog in every package.
# Included by the top-level CMakeLists.txt on Linux.
find_program(MLINK_GZIP gzip REQUIRED)

set(MLINK_DEBIAN_DIR "${PROJECT_SOURCE_DIR}/packaging/debian")
set(MLINK_DOCS_DIR "${PROJECT_BINARY_DIR}/docs")
file(MAKE_DIRECTORY "${MLINK_DOCS_DIR}")

# Compresses `input` to `output` now, and again whenever CMake reruns after
# `input` changed.
function(mlink_gzip input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
  execute_process(COMMAND "${MLINK_GZIP}" -9 -n -c "${input}"
                  OUTPUT_FILE "${output}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${input}")
  endif()
endfunction()

foreach(page iolink-update iolink-device)
  mlink_gzip("${PROJECT_SOURCE_DIR}/doc/${page}.1" "${MLINK_DOCS_DIR}/${page}.1.gz")
  install(FILES "${MLINK_DOCS_DIR}/${page}.1.gz"
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT man)
endforeach()
# The simulator's and the demo's pages go with the programs (component sim).
foreach(page iolink-sim iolink-demo)
  mlink_gzip("${PROJECT_SOURCE_DIR}/doc/${page}.1" "${MLINK_DOCS_DIR}/${page}.1.gz")
  install(FILES "${MLINK_DOCS_DIR}/${page}.1.gz"
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
endforeach()

configure_file("${MLINK_DEBIAN_DIR}/changelog.in" "${MLINK_DOCS_DIR}/changelog" @ONLY)
mlink_gzip("${MLINK_DOCS_DIR}/changelog" "${MLINK_DOCS_DIR}/changelog.gz")

# package name => component of its documentation folder
foreach(entry "iolink-update=tooldoc" "libmasterlink0=libdoc" "libmasterlink-dev=devdoc"
              "iolink-sim=simdoc" "python3-masterlink=pydoc")
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 component)
  install(FILES "${MLINK_DEBIAN_DIR}/copyright" "${MLINK_DOCS_DIR}/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
endforeach()
# The user's guide goes with the tool; its man page and --help point to it.
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/iolink-update
        COMPONENT tooldoc)

# The development package's examples: the C example with its CMakeLists (it
# builds on its own against the installed package) and the Python one (ctypes,
# against the shared library).
install(FILES "${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt"
              "${PROJECT_SOURCE_DIR}/examples/masterlink_example.c"
              "${PROJECT_SOURCE_DIR}/examples/masterlink_example.py"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libmasterlink-dev/examples
        COMPONENT devdoc)
