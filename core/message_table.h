// The driver's message table: what the event viewer shows for the codes of
// the driver's event-log entries. It belongs to the driver image (a message
// resource, language 1033, Unicode text); whoever installs the driver hands
// it to the system's event log, so it is plain data here.
#pragma once

#include "core/log.h"

typedef struct _TARVO_MESSAGE {
    NTSTATUS Code;     // ErrorCode of the entries it renders
    const WCHAR* Text; // %1 is the device or driver name, %2 the insertion string
} TARVO_MESSAGE, *PTARVO_MESSAGE;

#define TARVO_MESSAGE_LANGUAGE 1033
#define TARVO_MESSAGE_COUNT 2

extern const TARVO_MESSAGE TarvoMessageTable[TARVO_MESSAGE_COUNT];
