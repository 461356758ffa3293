// The driver's message table: what the event viewer shows for the codes of
// the driver's event-log entries. It belongs to the driver image (a message
// resource, language 1033, Unicode text); whoever installs the driver hands
// it to the system's event log, so it is plain data here.
#pragma once

#include "core/log.h"
#include "platform/errorlog.h"

#define TARVO_MESSAGE_LANGUAGE 1033
#define TARVO_MESSAGE_COUNT 2

extern const MESSAGE_TABLE_ENTRY TarvoMessageTable[TARVO_MESSAGE_COUNT];
