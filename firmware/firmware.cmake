# SPDX-License-Identifier: MIT
# The carried firmware image and its catalogue (included by the top-level
# CMakeLists.txt; the sources join the updater).
#
# By default the build embeds the stand-in image of this folder, which is for
# simulated masters only. A release build names the real image:
#   cmake -DMLINK_FIRMWARE_IMAGE=/path/image.bin -DMLINK_FIRMWARE_EDITION=SE
#         -DMLINK_FIRMWARE_VERSION=2.0.2 ...
option(MLINK_RELEASE "A release build: needs the real firmware image, its edition and version" OFF)
option(MLINK_PACKAGE_FOR_SIMULATION
       "Allow a release build and packages with the stand-in image (for simulated masters only)" OFF)

set(MLINK_STANDIN_IMAGE "${PROJECT_SOURCE_DIR}/firmware/standin_image.bin")
set(MLINK_STANDIN_EDITION "SE")
set(MLINK_STANDIN_VERSION "2.0.2")
# A release build names all three: its image's edition and version are not
# guessed from the stand-in's.
if(MLINK_RELEASE AND NOT MLINK_PACKAGE_FOR_SIMULATION)
  set(MLINK_FIRMWARE_IMAGE "" CACHE FILEPATH "Firmware image the tool carries")
  set(MLINK_FIRMWARE_EDITION "" CACHE STRING "Edition code of the carried image (two letters)")
  set(MLINK_FIRMWARE_VERSION "" CACHE STRING "Version of the carried image (x.y.z)")
  foreach(name IMAGE EDITION VERSION)
    if(MLINK_FIRMWARE_${name} STREQUAL "")
      message(FATAL_ERROR
        "A release build carries the masters' real firmware: name the image, its edition and "
        "its version (-DMLINK_FIRMWARE_IMAGE=/path/image.bin -DMLINK_FIRMWARE_EDITION=SE "
        "-DMLINK_FIRMWARE_VERSION=2.0.2); MLINK_FIRMWARE_${name} is not set. For packages meant "
        "for simulated masters only, add -DMLINK_PACKAGE_FOR_SIMULATION=ON.")
    endif()
  endforeach()
endif()
set(MLINK_FIRMWARE_IMAGE "${MLINK_STANDIN_IMAGE}" CACHE FILEPATH "Firmware image the tool carries")
set(MLINK_FIRMWARE_EDITION "${MLINK_STANDIN_EDITION}" CACHE STRING
    "Edition code of the carried image (two letters)")
set(MLINK_FIRMWARE_VERSION "${MLINK_STANDIN_VERSION}" CACHE STRING
    "Version of the carried image (x.y.z)")

if(NOT EXISTS "${MLINK_FIRMWARE_IMAGE}")
  message(FATAL_ERROR "Firmware image ${MLINK_FIRMWARE_IMAGE} does not exist")
endif()
file(SIZE "${MLINK_FIRMWARE_IMAGE}" image_size)
if(image_size EQUAL 0 OR image_size GREATER 65536)
  message(FATAL_ERROR "Firmware image ${MLINK_FIRMWARE_IMAGE} has ${image_size} bytes; "
                      "flash addresses are 16-bit, so an image holds 1 to 65536 bytes")
endif()
if(NOT MLINK_FIRMWARE_EDITION MATCHES "^[A-Za-z][A-Za-z]$")
  message(FATAL_ERROR "MLINK_FIRMWARE_EDITION must be two letters, not '${MLINK_FIRMWARE_EDITION}'")
endif()
if(NOT MLINK_FIRMWARE_VERSION MATCHES "^[0-9]\\.[0-9]\\.[0-9A-J]$")
  message(FATAL_ERROR "MLINK_FIRMWARE_VERSION must look like 2.0.2, not '${MLINK_FIRMWARE_VERSION}'")
endif()

# The stand-in begins with "IOLM STAND-IN FW".
file(READ "${MLINK_FIRMWARE_IMAGE}" image_head LIMIT 16 HEX)
if(image_head STREQUAL "494f4c4d205354414e442d494e204657")
  set(image_is_standin 1)
  # Once per build folder (and again when another image is named): every
  # later configure of the folder, such as each run of scripts/demo.sh, would
  # repeat it. The tool's --version says it on every run.
  if(NOT MLINK_STANDIN_WARNED STREQUAL MLINK_FIRMWARE_IMAGE)
    message(WARNING
      "\n*** This build carries the STAND-IN firmware image (${MLINK_FIRMWARE_IMAGE}). ***\n"
      "*** It is for simulated masters only: never run this build against real masters. ***\n"
      "*** Name the real image with -DMLINK_FIRMWARE_IMAGE=... for a release build.      ***")
    set(MLINK_STANDIN_WARNED "${MLINK_FIRMWARE_IMAGE}" CACHE INTERNAL
        "The stand-in image this build folder was warned of")
  endif()
else()
  set(image_is_standin 0)
  unset(MLINK_STANDIN_WARNED CACHE)
endif()
if(image_is_standin AND MLINK_RELEASE AND NOT MLINK_PACKAGE_FOR_SIMULATION)
  message(FATAL_ERROR
    "A release build carries the masters' real firmware, and ${MLINK_FIRMWARE_IMAGE} is the "
    "stand-in image. Name the real image with -DMLINK_FIRMWARE_IMAGE=..., or add "
    "-DMLINK_PACKAGE_FOR_SIMULATION=ON for packages meant for simulated masters only.")
endif()

set(generated "${PROJECT_BINARY_DIR}/generated/firmware_image.cpp")
add_custom_command(
  OUTPUT "${generated}"
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${MLINK_FIRMWARE_IMAGE} -DOUTPUT=${generated}
          -DEDITION=${MLINK_FIRMWARE_EDITION} -DVERSION=${MLINK_FIRMWARE_VERSION}
          -DSTANDIN=${image_is_standin} -P ${PROJECT_SOURCE_DIR}/cmake/embed_image.cmake
  DEPENDS "${MLINK_FIRMWARE_IMAGE}" ${PROJECT_SOURCE_DIR}/cmake/embed_image.cmake
  COMMENT "Embedding firmware image ${MLINK_FIRMWARE_IMAGE}"
  VERBATIM)

set(MLINK_FIRMWARE_SOURCES firmware/catalogue.cpp "${generated}")
