// The global list of the volumes this driver mounted. The mount request
// asks it whether a mount point is taken, the mount-volume request and the
// mount manager's link reports find a mount by its disk device name, and
// device deletion removes the entry. All access happens under the global
// Resource; a caller that writes into a found entry holds the resource from
// the lookup to the write and passes LockGlobal FALSE.
#include "mount/mount.h"
#include "platform/rtl.h"

namespace {

// Exact, code unit by code unit, comparison of two NUL-terminated fields.
BOOLEAN EqualFieldText(PCWSTR Left, PCWSTR Right, ULONG Chars) {
    for (ULONG Index = 0; Index < Chars; ++Index) {
        if (Left[Index] != Right[Index]) {
            return FALSE;
        }
        if (Left[Index] == 0) {
            return TRUE;
        }
    }
    return TRUE;
}

void AcquireGlobal(PTARVO_GLOBAL Global) {
    ExEnterCriticalRegionAndAcquireResourceExclusive(&Global->Resource);
}

void ReleaseGlobal(PTARVO_GLOBAL Global) {
    ExReleaseResourceAndLeaveCriticalRegion(&Global->Resource);
}

} // namespace

ULONG TarvoBoundedTextLength(PCWSTR Text, ULONG Chars) {
    ULONG Length = 0;
    while (Length < Chars && Text[Length] != 0) {
        ++Length;
    }
    return Length;
}

void TarvoCopyBoundedText(PWCHAR Destination, ULONG Chars, PCWSTR Source) {
    if (Chars == 0) {
        return;
    }
    Destination[0] = 0;
    TarvoAppendBoundedText(Destination, Chars, Source, TarvoBoundedTextLength(Source, Chars));
}

void TarvoAppendBoundedText(PWCHAR Destination, ULONG Chars, PCWSTR Source, ULONG SourceChars) {
    if (Chars == 0) {
        return;
    }
    ULONG Used = TarvoBoundedTextLength(Destination, Chars - 1);
    ULONG Index = 0;
    while (Used + 1 < Chars && Index < SourceChars && Source[Index] != 0) {
        Destination[Used++] = Source[Index++];
    }
    Destination[Used] = 0;
}

MountEntry* TarvoFindMountEntry(PTARVO_GLOBAL Global, const MountDescriptor* Key,
                                BOOLEAN LockGlobal) {
    TARVO_LOG_CONTEXT Log = TarvoLogContextOf(Global->DeviceObject);
    TarvoLogInfo(&Log, TARVO_WIDE("Finding mount entry; lockGlobal = %d; mount point = %s."),
                 (int)LockGlobal, Key->MountPoint);

    BOOLEAN ByMountPoint = Key->MountPoint[0] != 0;
    MountEntry* Found = nullptr;
    if (LockGlobal) {
        AcquireGlobal(Global);
    }
    for (PLIST_ENTRY Link = Global->MountEntryList.Flink; Link != &Global->MountEntryList;
         Link = Link->Flink) {
        MountEntry* Entry = CONTAINING_RECORD(Link, MountEntry, Link);
        if (ByMountPoint) {
            if (!EqualFieldText(Key->MountPoint, Entry->Descriptor.MountPoint,
                                TARVO_DESCRIPTOR_MOUNT_POINT_CHARS)) {
                TarvoLogInfo(&Log, TARVO_WIDE("Skipping entry with non-matching mount point: %s"),
                             Entry->Descriptor.MountPoint);
                continue;
            }
            TarvoLogInfo(&Log, TARVO_WIDE("Found entry with matching mount point."));
        } else {
            if (!EqualFieldText(Key->DeviceName, Entry->Descriptor.DeviceName,
                                TARVO_DESCRIPTOR_NAME_CHARS)) {
                continue;
            }
            TarvoLogInfo(&Log, TARVO_WIDE("Found entry with matching device name: %s"),
                         Entry->Descriptor.DeviceName);
        }
        Found = Entry;
        break;
    }
    if (LockGlobal) {
        ReleaseGlobal(Global);
    }

    // Once the resource is released the entry may go at any time; a caller
    // that passed LockGlobal TRUE reads only what it logs here.
    if (Found != nullptr) {
        TarvoLogInfo(&Log, TARVO_WIDE("Mount entry found: %s -> %s"), Found->Descriptor.MountPoint,
                     Found->Descriptor.DeviceName);
    } else {
        TarvoLogInfo(&Log, TARVO_WIDE("No mount entry found."));
    }
    return Found;
}

MountEntry* TarvoFindMountEntryByDeviceName(PTARVO_GLOBAL Global, PCUNICODE_STRING DeviceName,
                                            PCUNICODE_STRING UNCName, BOOLEAN LockGlobal) {
    if (TarvoIsEmptyString(DeviceName)) {
        return nullptr;
    }
    MountDescriptor* Key = (MountDescriptor*)ExAllocatePoolWithTag(
        DriverPoolType, sizeof(MountDescriptor), TARVO_POOL_TAG);
    if (Key == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(Key, sizeof(MountDescriptor));
    TarvoAppendBoundedText(Key->DeviceName, TARVO_DESCRIPTOR_NAME_CHARS, DeviceName->Buffer,
                           DeviceName->Length / sizeof(WCHAR));
    if (!TarvoIsEmptyString(UNCName)) {
        TarvoAppendBoundedText(Key->UNCName, TARVO_DESCRIPTOR_NAME_CHARS, UNCName->Buffer,
                               UNCName->Length / sizeof(WCHAR));
    }
    MountEntry* Entry = TarvoFindMountEntry(Global, Key, LockGlobal);
    ExFreePoolWithTag(Key, TARVO_POOL_TAG);
    return Entry;
}

MountEntry* TarvoInsertMountEntry(PTARVO_GLOBAL Global, const MountDescriptor* Descriptor,
                                  BOOLEAN LockGlobal) {
    MountEntry* Entry =
        (MountEntry*)ExAllocatePoolWithTag(DriverPoolType, sizeof(MountEntry), TARVO_POOL_TAG);
    if (Entry == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(Entry, sizeof(MountEntry));
    RtlCopyMemory(&Entry->Descriptor, Descriptor, sizeof(MountDescriptor));
    if (LockGlobal) {
        AcquireGlobal(Global);
    }
    InsertTailList(&Global->MountEntryList, &Entry->Link);
    if (LockGlobal) {
        ReleaseGlobal(Global);
    }
    return Entry;
}

void TarvoRemoveMountEntry(PTARVO_GLOBAL Global, MountEntry* Entry) {
    AcquireGlobal(Global);
    RemoveEntryList(&Entry->Link);
    ReleaseGlobal(Global);
    ExFreePoolWithTag(Entry, TARVO_POOL_TAG);
}
