// Fixture of file-information queries on a real mount at M:, on top of the
// read and write fixture (scripted service or memfs): queries as an
// application makes them (NtQueryInformationFile) and as a kernel caller
// sends them, with the IRP in the test's hands, for the buffers and
// positions no application can hand the driver. TearDown frees the hand-made
// IRPs and ends with the verifier check.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "readwrite/readwrite_fixture.h"
#include "support/irp_outcome.h"

namespace tarvo_fileinfo_test {

// What a query came back with, and the buffer it filled.
struct Query {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG_PTR Information = 0;
    std::vector<UCHAR> Buffer;

    template <typename T> T At(size_t Offset) const {
        T Value{};
        std::memcpy(&Value, Buffer.data() + Offset, sizeof(T));
        return Value;
    }
    std::u16string Text(size_t Offset, size_t Bytes) const {
        std::u16string S(Bytes / 2, u'\0');
        std::memcpy(S.data(), Buffer.data() + Offset, Bytes);
        return S;
    }
};

// A query IRP built by hand over a buffer of the test's.
struct KernelQuery : tarvo::testing::IrpOutcome {
    std::vector<UCHAR> Buffer;
    PIRP Irp = nullptr;
};

class FileInfoTest : public tarvo_readwrite_test::ReadWriteTest {
  protected:
    void TearDown() override {
        for (auto& Q : KernelQueries) {
            EXPECT_LE(Q->Completions, 1) << "a query was completed twice";
            if (Q->Irp != nullptr) {
                IoFreeIrp(Q->Irp);
            }
        }
        KernelQueries.clear();
        ReadWriteTest::TearDown();
    }

    // NtQueryInformationFile with a buffer of Length bytes (filled with
    // 0xEE first, so that what the query did not write shows).
    Query QueryFile(HANDLE Handle, FILE_INFORMATION_CLASS Class, ULONG Length) {
        hosted::ps::Attach As(App);
        Query Q;
        Q.Buffer.assign(Length, 0xEE);
        IO_STATUS_BLOCK IoStatus{};
        Q.Status = NtQueryInformationFile(Handle, &IoStatus, Q.Buffer.data(), Length, Class);
        Q.Information = IoStatus.Information;
        return Q;
    }

    // The same query sent straight to the volume device on a file object
    // (any length, with IRP flags); waits for its completion unless the
    // dispatch kept it.
    KernelQuery& SendQuery(PFILE_OBJECT FileObject, FILE_INFORMATION_CLASS Class, ULONG Length,
                           ULONG IrpFlags = 0, NTSTATUS* Returned = nullptr) {
        auto Q = std::make_unique<KernelQuery>();
        Q->Buffer.assign(Length, 0xEE);
        Q->Irp = IoAllocateIrp(Volume->StackSize, FALSE);
        Q->Irp->Flags |= IrpFlags;
        Q->Irp->AssociatedIrp.SystemBuffer = Q->Buffer.empty() ? nullptr : Q->Buffer.data();
        PIO_STACK_LOCATION Sp = IoGetNextIrpStackLocation(Q->Irp);
        Sp->MajorFunction = IRP_MJ_QUERY_INFORMATION;
        Sp->DeviceObject = Volume;
        Sp->FileObject = FileObject;
        Sp->Parameters.QueryFile.Length = Length;
        Sp->Parameters.QueryFile.FileInformationClass = Class;
        IoSetCompletionRoutine(Q->Irp, tarvo::testing::RecordIrpOutcome,
                               static_cast<tarvo::testing::IrpOutcome*>(Q.get()), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(Q->Irp);
        KernelQuery& Result = *Q;
        KernelQueries.push_back(std::move(Q));
        NTSTATUS Status = TarvoTopLevelDispatch(Volume, Result.Irp);
        if (Returned != nullptr) {
            *Returned = Status;
        }
        return Result;
    }

    // The query records the scripted service received, and their payloads.
    std::vector<std::vector<UCHAR>> ReceivedQueries() {
        return ReceivedRecords(IRP_MJ_QUERY_INFORMATION);
    }
    static QUERY_INFORMATION_REQUEST_PAYLOAD QueryPayload(const std::vector<UCHAR>& Record) {
        QUERY_INFORMATION_REQUEST_PAYLOAD P;
        std::memcpy(&P, Record.data() + TARVO_REQUEST_HEADER_SIZE, sizeof(P));
        return P;
    }

    std::vector<std::unique_ptr<KernelQuery>> KernelQueries;
};

} // namespace tarvo_fileinfo_test
