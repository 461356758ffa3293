// The hosted memory manager's sections of files, for tests (and, later,
// for mapped files and paging I/O). A file's sections hang off its
// SECTION_OBJECT_POINTERS: the data section (made by the first cache map or
// data view) and the image section (made by the first image view). A
// section lives while a cache map or a view uses it and then goes, which
// clears its pointer. Views are what make purges, image flushes and
// truncation checks answer FALSE.
#pragma once

#include "platform/io.h"

namespace hosted::mm {

struct MappedView;

enum class SectionKind { Data, Image };

// Maps Length bytes at Offset of the file's section of that kind, making
// the section when the file has none. User: a user process's view (only
// those block truncation and deletion); Writable: a view that may write.
// STATUS_INVALID_PARAMETER for a negative range; STATUS_INSUFFICIENT_RESOURCES
// when out of pool.
NTSTATUS MapView(PSECTION_OBJECT_POINTERS File, SectionKind Kind, LONGLONG Offset, LONGLONG Length,
                 bool User, bool Writable, MappedView** View);
void UnmapView(MappedView* View);

// What the file's state holds now, for tests.
struct FileState {
    bool DataSection = false;
    bool ImageSection = false;
    bool SharedCacheMap = false;
    ULONG PrivateCacheMaps = 0; // file objects caching the file
    ULONG DataViews = 0;
    ULONG ImageViews = 0;
    LONGLONG CachedFileSize = 0; // the shared cache map's FileSize
};
FileState Describe(PSECTION_OBJECT_POINTERS File);

} // namespace hosted::mm
