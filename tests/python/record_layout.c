/* SPDX-License-Identifier: MIT */
/* Prints the size of every record of masterlink.h and the offset of each of
 * its fields, one line each ("Record size N", "Record.field N"), as the C
 * compiler lays them out: the tests compare the Python package's records
 * with them. */
#include <stddef.h>
#include <stdio.h>

#include "masterlink.h"

#define SIZE(record) printf(#record " size %u\n", (unsigned)sizeof(record))
#define FIELD(record, field) printf(#record "." #field " %u\n", (unsigned)offsetof(record, field))

int main(void) {
    SIZE(IdentInfo);
    FIELD(IdentInfo, versionText);
    FIELD(IdentInfo, editionCode);
    FIELD(IdentInfo, versionDigits);
    FIELD(IdentInfo, extraBytes);
    SIZE(EventEntry);
    FIELD(EventEntry, sequence);
    FIELD(EventEntry, eventCode);
    FIELD(EventEntry, data);
    SIZE(ParameterRecord);
    FIELD(ParameterRecord, data);
    FIELD(ParameterRecord, index);
    FIELD(ParameterRecord, subindex);
    FIELD(ParameterRecord, count);
    FIELD(ParameterRecord, errorCode);
    SIZE(PortInfo);
    FIELD(PortInfo, portName);
    FIELD(PortInfo, deviceId);
    FIELD(PortInfo, vendorId);
    FIELD(PortInfo, functionId);
    FIELD(PortInfo, portState0);
    FIELD(PortInfo, portState3);
    FIELD(PortInfo, portState1);
    FIELD(PortInfo, portState2);
    SIZE(PortInfoExtended);
    FIELD(PortInfoExtended, portName);
    FIELD(PortInfoExtended, portState1);
    FIELD(PortInfoExtended, minCycleTime);
    FIELD(PortInfoExtended, mSequenceCapability);
    FIELD(PortInfoExtended, revisionId);
    FIELD(PortInfoExtended, processDataIn);
    FIELD(PortInfoExtended, processDataOut);
    FIELD(PortInfoExtended, vendorId);
    FIELD(PortInfoExtended, deviceId);
    FIELD(PortInfoExtended, functionId);
    FIELD(PortInfoExtended, portState0);
    FIELD(PortInfoExtended, linkStatus);
    FIELD(PortInfoExtended, portState2);
    SIZE(LibraryInfo);
    FIELD(LibraryInfo, libraryNumber);
    FIELD(LibraryInfo, libraryDate);
    FIELD(LibraryInfo, libraryVersion);
    SIZE(MasterListEntry);
    FIELD(MasterListEntry, portName);
    FIELD(MasterListEntry, productId);
    FIELD(MasterListEntry, serialNumber);
    printf("MLINK_MAX_PAYLOAD %d\n", MLINK_MAX_PAYLOAD);
    return 0;
}
