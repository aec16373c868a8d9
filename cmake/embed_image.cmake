# SPDX-License-Identifier: MIT
# Turns the firmware image file into a C++ source file with the constant
# catalogue, so every compiler (the cross compilers included) carries it.
#   cmake -DIMAGE=file -DOUTPUT=file.cpp -DEDITION=SE -DVERSION=2.0.2 -DSTANDIN=0|1
#         -P embed_image.cmake
file(SIZE "${IMAGE}" size)
file(READ "${IMAGE}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the file readable (CMake's expressions have no
# repeat counts, so the pattern is spelled out).
set(line_pattern "")
foreach(i RANGE 15)
  string(APPEND line_pattern "0x[0-9a-f][0-9a-f],")
endforeach()
string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
if(STANDIN)
  set(standin true)
else()
  set(standin false)
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${IMAGE} by embed_image.cmake; do not edit.
#include \"catalogue.h\"

namespace {
const uint8_t kImage[${size}] = {
    ${bytes}
};
}  // namespace

const FirmwareImage g_firmwareCatalogue[FIRMWARE_CATALOGUE_COUNT] = {
    {${size}u, \"${EDITION}\", \"${VERSION}\", kImage},
};

const bool g_firmwareIsStandIn = ${standin};
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
