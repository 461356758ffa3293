// The two messages of the driver: both show the insertion string alone, so
// each event-log entry reads as the piece of text the driver wrote.
#include "core/message_table.h"

const TARVO_MESSAGE TarvoMessageTable[TARVO_MESSAGE_COUNT] = {
    {TARVO_EVENT_LOG_INFO, TARVO_WIDE("%2\r\n")},
    {TARVO_EVENT_LOG_ERROR, TARVO_WIDE("%2\r\n")},
};
