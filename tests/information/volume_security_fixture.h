// Fixture of volume and security requests on a real mount at M:, on top of
// the read and write fixture (hosted kernel, driver, application process,
// the scripted service or memfs): the application's Nt calls, IRPs sent to
// the volume by hand for what the I/O manager never lets through (buffers
// below the class's minimum, lengths beyond their buffer, the device
// class), and the records the service received. Every test ends with the
// verifier check of the fixture's teardown.
#pragma once

#include <cstring>
#include <vector>

#include "platform/information.h"
#include "readwrite/readwrite_fixture.h"

namespace tarvo_information_test {

struct Answer {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG_PTR Information = 0;
};

class VolumeSecurityTest : public tarvo_readwrite_test::ReadWriteTest {
  protected:
    // The volume itself, opened as an application opens "M:".
    HANDLE OpenVolume(ACCESS_MASK Access = FILE_GENERIC_READ | FILE_WRITE_DATA) {
        tarvo_files_test::OpenArgs Args;
        Args.Access = Access;
        Args.Options = FILE_SYNCHRONOUS_IO_NONALERT;
        tarvo_files_test::AppOpen Open = OpenFile(u"", Args);
        EXPECT_EQ(Open.Status, STATUS_SUCCESS) << "open of the volume";
        return Open.Handle;
    }
    HANDLE OpenForSecurity(const std::u16string& Path) {
        return OpenReadWrite(Path, FILE_SYNCHRONOUS_IO_NONALERT,
                             FILE_GENERIC_READ | FILE_GENERIC_WRITE | READ_CONTROL | WRITE_DAC |
                                 WRITE_OWNER);
    }

    Answer QueryVolume(HANDLE Handle, std::vector<UCHAR>& Buffer, FS_INFORMATION_CLASS Class) {
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Iosb{};
        Answer A;
        A.Status =
            NtQueryVolumeInformationFile(Handle, &Iosb, Buffer.data(), (ULONG)Buffer.size(), Class);
        A.Information = Iosb.Information;
        return A;
    }
    NTSTATUS SetLabel(HANDLE Handle, std::u16string_view Label) {
        std::vector<UCHAR> Buffer = LabelRecord(Label);
        hosted::ps::Attach As(App);
        IO_STATUS_BLOCK Iosb{};
        return NtSetVolumeInformationFile(Handle, &Iosb, Buffer.data(), (ULONG)Buffer.size(),
                                          FileFsLabelInformation);
    }
    static std::vector<UCHAR> LabelRecord(std::u16string_view Label) {
        std::vector<UCHAR> Buffer(sizeof(FILE_FS_LABEL_INFORMATION) + Label.size() * 2, 0);
        ULONG Bytes = (ULONG)(Label.size() * 2);
        std::memcpy(Buffer.data(), &Bytes, sizeof(Bytes));
        std::memcpy(Buffer.data() + 4, Label.data(), Bytes);
        return Buffer;
    }
    // The label of a FILE_FS_VOLUME_INFORMATION answer.
    static std::u16string LabelOf(const std::vector<UCHAR>& Answer, ULONG_PTR Information) {
        ULONG Bytes;
        std::memcpy(&Bytes, Answer.data() + 12, sizeof(Bytes));
        size_t Shown = std::min<size_t>(Bytes, Information > 18 ? Information - 18 : 0);
        std::u16string Label(Shown / 2, u'\0');
        std::memcpy(Label.data(), Answer.data() + 18, Label.size() * 2);
        return Label;
    }

    Answer QuerySecurity(HANDLE Handle, ULONG Information, std::vector<UCHAR>& Buffer) {
        hosted::ps::Attach As(App);
        ULONG Needed = 0;
        Answer A;
        A.Status =
            NtQuerySecurityObject(Handle, Information, Buffer.empty() ? nullptr : Buffer.data(),
                                  (ULONG)Buffer.size(), &Needed);
        A.Information = Needed;
        return A;
    }
    NTSTATUS SetSecurity(HANDLE Handle, ULONG Information, std::vector<UCHAR> Descriptor) {
        hosted::ps::Attach As(App);
        return NtSetSecurityObject(Handle, Information, Descriptor.data());
    }

    // An IRP of Major sent to the volume by hand on an application handle's
    // file object (or none), with the stack's parameters filled by Fill;
    // what it was completed with. The IRP's system buffer is Buffer.
    template <typename F>
    Answer SendByHand(UCHAR Major, PFILE_OBJECT FileObject, void* Buffer, F Fill,
                      PDEVICE_OBJECT Device = nullptr) {
        Device = Device != nullptr ? Device : Volume;
        tarvo::testing::IrpOutcome Outcome;
        PIRP Irp = IoAllocateIrp(Device->StackSize, FALSE);
        Irp->AssociatedIrp.SystemBuffer = Buffer;
        PIO_STACK_LOCATION IrpSp = IoGetNextIrpStackLocation(Irp);
        IrpSp->MajorFunction = Major;
        IrpSp->DeviceObject = Device;
        IrpSp->FileObject = FileObject;
        Fill(Irp, IrpSp);
        IoSetCompletionRoutine(Irp, tarvo::testing::RecordIrpOutcome, &Outcome, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Irp);
        TarvoTopLevelDispatch(Device, Irp);
        EXPECT_TRUE(Outcome.WaitDone());
        IoFreeIrp(Irp);
        std::lock_guard Guard(Outcome.Lock);
        EXPECT_EQ(Outcome.Completions, 1);
        return {Outcome.Status, Outcome.Information};
    }
    Answer QueryVolumeByHand(PFILE_OBJECT FileObject, std::vector<UCHAR>& Buffer, ULONG Length,
                             FS_INFORMATION_CLASS Class) {
        return SendByHand(IRP_MJ_QUERY_VOLUME_INFORMATION, FileObject, Buffer.data(),
                          [&](PIRP, PIO_STACK_LOCATION IrpSp) {
                              IrpSp->Parameters.QueryVolume.Length = Length;
                              IrpSp->Parameters.QueryVolume.FsInformationClass = Class;
                          });
    }

    // Waits until the service has received Count records of Major.
    bool Received(UCHAR Major, size_t Count) {
        return WaitFor([&] { return ReceivedRecords(Major).size() >= Count; });
    }
};

} // namespace tarvo_information_test
