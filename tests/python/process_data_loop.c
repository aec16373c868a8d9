/* SPDX-License-Identifier: MIT */
/* The process-data loop in C, the yardstick of the Python package's:
 * opens PORT, reads the input process data five times to settle, then COUNT
 * times, and prints the microseconds one read took on average.
 * Usage: process_data_loop PORT COUNT. Exit code 0, or 1 when a call failed. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "masterlink.h"

static double Seconds(void) {
    struct timeval now;
    gettimeofday(&now, NULL);
    return (double)now.tv_sec + (double)now.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: process_data_loop PORT COUNT\n");
        return 2;
    }
    const long count = strtol(argv[2], NULL, 10);
    const int32_t handle = OpenMasterPort(argv[1], 0);
    if (handle <= 0) {
        fprintf(stderr, "process_data_loop: cannot open %s: %d\n", argv[1], (int)handle);
        return 1;
    }
    uint8_t buffer[MLINK_MAX_PAYLOAD];
    int32_t got = 0;
    uint32_t status = 0;
    double start = 0;
    for (long i = -5; i < count; ++i) {
        if (i == 0) {
            start = Seconds();
        }
        const int32_t result = ReadProcessData10(handle, buffer, &got, &status);
        if (result != 0) {
            fprintf(stderr, "process_data_loop: read %ld gave %d\n", i, (int)result);
            CloseMasterPort(handle);
            return 1;
        }
    }
    const double took = Seconds() - start;
    CloseMasterPort(handle);
    printf("%.1f\n", took / (double)count * 1e6);
    return 0;
}
