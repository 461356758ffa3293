// The IRP major function names behind hosted/irp_names.h.
#include "hosted/irp_names.h"

#include "platform/io.h"

namespace hosted {

// Turns a major function code into the text that DescribeSent and DescribeIrp put into their
// request descriptions, by direct lookup in a constant table. Each call returns its own string,
// and a code beyond the table still gets a printable name instead of failing.
std::string IrpMajorFunctionName(UCHAR Major) {
    // The position is the code, so the order must follow the IRP_MJ_ values: READ is entry 3 and
    // PNP entry 27.
    static const char* const Names[] = {"CREATE",
                                        "CREATE_NAMED_PIPE",
                                        "CLOSE",
                                        "READ",
                                        "WRITE",
                                        "QUERY_INFORMATION",
                                        "SET_INFORMATION",
                                        "QUERY_EA",
                                        "SET_EA",
                                        "FLUSH_BUFFERS",
                                        "QUERY_VOLUME_INFORMATION",
                                        "SET_VOLUME_INFORMATION",
                                        "DIRECTORY_CONTROL",
                                        "FILE_SYSTEM_CONTROL",
                                        "DEVICE_CONTROL",
                                        "INTERNAL_DEVICE_CONTROL",
                                        "SHUTDOWN",
                                        "LOCK_CONTROL",
                                        "CLEANUP",
                                        "CREATE_MAILSLOT",
                                        "QUERY_SECURITY",
                                        "SET_SECURITY",
                                        "POWER",
                                        "SYSTEM_CONTROL",
                                        "DEVICE_CHANGE",
                                        "QUERY_QUOTA",
                                        "SET_QUOTA",
                                        "PNP"};
    // Keeps the bounds check below in step with the table. It catches a missing or extra name, but
    // not two names swapped.
    static_assert(sizeof(Names) / sizeof(Names[0]) == IRP_MJ_MAXIMUM_FUNCTION + 1);
    if (Major <= IRP_MJ_MAXIMUM_FUNCTION) {
        return Names[Major];
    }
    // The UCHAR is promoted to int, so the code prints in decimal, not as a character: 0x1C gives
    // MAJOR_28.
    return "MAJOR_" + std::to_string(Major);
}

} // namespace hosted
