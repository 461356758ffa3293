// Handles and references: a handle holds a reference and counts in the
// handle count, ObReferenceObjectByHandle checks type and (for user-mode
// callers) the granted access, kernel handles are not usable from user mode,
// and handles left open at Stop are reported.
#include "hosted/object.h"
#include "hosted/process.h"
#include "kernel_fixture.h"

namespace {

// Drives the hosted object manager with small objects of the two types below and compares
// reference counts, handle counts and statuses with exact expected values. CreateObject gives an
// object one creation reference, and each handle put in the kernel's table or a process's table
// adds another, so the order in which references and handles are given back decides when the
// object dies. Deletes is shared between the delete callback and the first test, which zeroes it
// before use. Tests that provoke findings call Finish themselves, because the fixture's TearDown
// otherwise expects an empty report.
int Deletes = 0;
void CountDelete(PVOID) {
    Deletes++;
}
OBJECT_TYPE WidgetType = {"Widget", CountDelete, nullptr};
OBJECT_TYPE GadgetType = {"Gadget", nullptr, nullptr};

class HandleTest : public KernelTest {};

TEST_F(HandleTest, HandlesHoldReferencesAndTheLastOneDeletes) {
    Deletes = 0;
    PVOID widget;
    ASSERT_EQ(hosted::ob::CreateObject(&WidgetType, 32, &widget), STATUS_SUCCESS);
    EXPECT_EQ(hosted::ob::PointerCount(widget), 1);
    HANDLE h;
    // The handle takes a reference of its own, so the pointer count goes from 1 to 2 while the
    // handle count reads 1.
    ASSERT_EQ(ObOpenObjectByPointer(widget, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ, &WidgetType,
                                    KernelMode, &h),
              STATUS_SUCCESS);
    EXPECT_EQ(hosted::ob::PointerCount(widget), 2);
    EXPECT_EQ(hosted::ob::HandleCount(widget), 1);
    EXPECT_EQ(ObfReferenceObject(widget), 3);
    EXPECT_EQ(ObfDereferenceObject(widget), 2);
    EXPECT_EQ(ObfDereferenceObject(widget), 1); // the creation reference
    // The one reference left belongs to the handle, which alone must keep the object alive.
    EXPECT_EQ(Deletes, 0);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(Deletes, 1);
    // Closing the same value again must fail and also leave a finding, so this test has to end
    // with its own Finish.
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ZwClose", "kernel handle", "is not open"})) << findings;
}

// One row per call. KernelHandle picks which of the two handles is passed, independently of Mode,
// so a user-mode caller can be paired with a kernel handle.
struct ReferenceCase {
    const char* Name;
    POBJECT_TYPE Type;
    ACCESS_MASK Desired;
    KPROCESSOR_MODE Mode;
    bool KernelHandle;
    NTSTATUS Expected;
};

TEST_F(HandleTest, ReferenceByHandleChecksTypeAccessAndMode) {
    // The granted mask separates the modes: the kernel-mode row asks for 0xFFFF, far more than was
    // granted, and still succeeds, while a user-mode caller gets 0x1 but not 0x2.
    const ACCESS_MASK granted = READ_CONTROL | 0x1;
    const ReferenceCase cases[] = {
        {"right type, kernel mode", &WidgetType, 0xFFFF, KernelMode, true, STATUS_SUCCESS},
        {"any type", nullptr, 0, KernelMode, true, STATUS_SUCCESS},
        {"wrong type", &GadgetType, 0, KernelMode, true, STATUS_OBJECT_TYPE_MISMATCH},
        {"user mode within granted", &WidgetType, 0x1, UserMode, false, STATUS_SUCCESS},
        {"user mode beyond granted", &WidgetType, 0x2, UserMode, false, STATUS_ACCESS_DENIED},
        {"user mode, kernel handle", &WidgetType, 0, UserMode, true, STATUS_INVALID_HANDLE},
    };
    PVOID widget;
    ASSERT_EQ(hosted::ob::CreateObject(&WidgetType, 8, &widget), STATUS_SUCCESS);
    PEPROCESS app = hosted::ps::CreateProcess("app");
    HANDLE kernelHandle, userHandle;
    ASSERT_EQ(hosted::ob::InsertHandle(nullptr, widget, granted, &kernelHandle), STATUS_SUCCESS);
    ASSERT_EQ(hosted::ob::InsertHandle(app, widget, granted, &userHandle), STATUS_SUCCESS);
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(kernelHandle) & 0xFFFFFFFF80000000ull, 0u);
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(userHandle), 0x10000u);
    {
        // The user handle lives in app's table, so the lookups must run while attached to app.
        hosted::ps::Attach attach(app);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            PVOID object = nullptr;
            OBJECT_HANDLE_INFORMATION info = {};
            NTSTATUS status = ObReferenceObjectByHandle(c.KernelHandle ? kernelHandle : userHandle,
                                                        c.Desired, c.Type, c.Mode, &object, &info);
            EXPECT_EQ(status, c.Expected);
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(object, widget);
                EXPECT_EQ(info.GrantedAccess, granted);
                // Each success added a reference. It goes back at once, so that the count after
                // the loop is exact.
                ObDereferenceObject(object);
            } else {
                EXPECT_EQ(object, nullptr);
            }
        }
        // One creation reference plus one for each of the two handles. A reference kept by a
        // failed lookup would show here as a higher count.
        EXPECT_EQ(hosted::ob::PointerCount(widget), 3);
        // The process's own handle is not valid in the kernel's table.
        EXPECT_EQ(hosted::ob::CloseHandle(nullptr, userHandle), STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(hosted::ob::CloseHandle(app, userHandle), STATUS_SUCCESS);
    EXPECT_EQ(hosted::ob::CloseHandle(nullptr, kernelHandle), STATUS_SUCCESS);
    ObDereferenceObject(widget);
    hosted::ps::TerminateProcess(app);
    hosted::ps::ReleaseProcess(app);
}

TEST_F(HandleTest, PseudoHandlesNameTheCurrentProcessAndThread) {
    PVOID object;
    // The values -2 and -1 stand for the current thread and process without any handle being
    // opened, yet the lookup still takes a reference that must be given back.
    ASSERT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(LONG_PTR(-2)), 0, *PsThreadType,
                                        KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, KeGetCurrentThread());
    ObDereferenceObject(object);
    ASSERT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(LONG_PTR(-1)), 0, *PsProcessType,
                                        KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, PsGetCurrentProcess());
    ObDereferenceObject(object);
}

TEST_F(HandleTest, MisusedReferencesAreReported) {
    PVOID widget;
    ASSERT_EQ(hosted::ob::CreateObject(&GadgetType, 8, &widget), STATUS_SUCCESS);
    ObDereferenceObject(widget);
    ObDereferenceObject(widget); // one too many: the object is gone
    HANDLE leaked;
    PVOID kept;
    ASSERT_EQ(hosted::ob::CreateObject(&GadgetType, 8, &kept), STATUS_SUCCESS);
    ASSERT_EQ(hosted::ob::InsertHandle(nullptr, kept, 0, &leaked), STATUS_SUCCESS);
    // Only the unclosed handle now keeps the object alive, so the leak is reported against the
    // handle.
    ObDereferenceObject(kept);
    std::string findings = Finish();
    EXPECT_TRUE(HasFinding(findings, {"ObfDereferenceObject", "after its last reference"}))
        << findings;
    EXPECT_TRUE(HasFinding(
        findings, {"object leak", "kernel handle", "Gadget object", "never passed to ZwClose"}))
        << findings;
}

} // namespace
