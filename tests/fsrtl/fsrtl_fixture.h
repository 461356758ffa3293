// Fixture of the FsRtl package tests: a booted hosted kernel, IRPs made as
// a file system receives them, and the verifier's check at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hosted/fault.h"
#include "hosted/verifier.h"
#include "platform/fsrtl.h"
#include "platform/io.h"
#include "rtl/booted.h"

// Completions of the IRPs made by MakeIrp, seen by their completion routine.
struct Completion {
    bool Done = false;
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
};

inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* c = static_cast<Completion*>(Context);
    c->Done = true;
    c->Status = Irp->IoStatus.Status;
    c->Information = Irp->IoStatus.Information;
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP whose current stack location is the file system's, with Major and
// FileObject set; completing it records into *Done and frees it. One that
// is never completed is freed with IoFreeIrp.
inline PIRP MakeIrp(UCHAR Major, PFILE_OBJECT FileObject, Completion* Done) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = Major;
    stack->FileObject = FileObject;
    IoSetCompletionRoutine(irp, RecordCompletion, Done, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    return irp;
}

// A booted kernel per test, ending with the verifier's check (rtl/booted.h).
using PackageTest = Booted;
