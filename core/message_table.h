// The driver's message table: what the event viewer shows for the codes of
// the driver's event-log entries. It belongs to the driver image (a message
// resource, language 1033, Unicode text); whoever installs the driver hands
// it to the system's event log, so it is plain data here.
#pragma once

#include "core/log.h"
#include "platform/errorlog.h"

#define TARVO_MESSAGE_LANGUAGE 1033
#define TARVO_MESSAGE_COUNT 2

// One message: the code of the entries it renders and its text, in which %1
// stands for the driver's name and %2, %3... for the entry's insertion
// strings.
typedef struct _TARVO_MESSAGE {
    NTSTATUS Code; // TARVO_EVENT_LOG_...
    PCWSTR Text;   // static text
} TARVO_MESSAGE;

extern const TARVO_MESSAGE TarvoMessageTable[TARVO_MESSAGE_COUNT];
