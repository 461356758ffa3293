// Fixture of the FsRtl package tests: a booted hosted kernel, IRPs made as
// a file system receives them, and the verifier's check at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hosted/fault.h"
#include "hosted/kernel.h"
#include "hosted/verifier.h"
#include "platform/fsrtl.h"
#include "platform/io.h"

// Completions of the IRPs made by MakeIrp, seen by their completion routine.
struct Completion {
    bool Done = false;
    NTSTATUS Status = STATUS_PENDING;
};

inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* c = static_cast<Completion*>(Context);
    c->Done = true;
    c->Status = Irp->IoStatus.Status;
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

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hosted::verifier::ClearViolations();
        hosted::Boot();
    }
    void TearDown() override {
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
        hosted::verifier::ClearViolations();
    }

    // The verifier's findings so far that mention Text.
    static std::string FindingsAbout(const std::string& Text) {
        std::string out;
        for (const std::string& line : hosted::verifier::Findings()) {
            if (line.find(Text) != std::string::npos) {
                out += line + "\n";
            }
        }
        return out;
    }
};
