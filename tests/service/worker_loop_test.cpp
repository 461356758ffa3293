// The service library against the channel stand-in: mount, the wait/reply
// loop with and without batching, the per-major-function table, write
// notices, unmount by each road the service has, and shutdown — each test
// ending with the hosted kernel's verifier check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "fake_channel_driver.h"
#include "hosted/clock.h"
#include "hosted/kernel.h"
#include "hosted/process.h"
#include "hosted/verifier.h"
#include "service/file_system.h"
#include "service/service.h"
#include "support/open_records.h"
#include "support/scripted_service.h"

namespace tarvo::service {
namespace {

namespace fake = testing::fake;

// GoogleTest builds a new fixture for each test, and SetUp loads the driver afresh, which is why
// the tests can count on their first mount having id 1. A test serves its volume either through
// Served, the library with a handler, or through Scripted, which plays back prepared answers.
class WorkerLoop : public ::testing::Test {
  protected:
    // The kernel has to be up before the driver is loaded into it, and the process exists before
    // any test attaches to it to mount.
    void SetUp() override {
        hosted::Boot();
        ASSERT_EQ(fake::Load(), STATUS_SUCCESS);
        Process = hosted::ps::CreateProcess("service");
    }

    // Takes things down in the reverse of their making: services, process, driver, kernel. The
    // verifier is asked last, so that whatever a test left behind after all of that shows up as a
    // failure of that test.
    void TearDown() override {
        Served.reset();
        {
            // The tests mount Scripted while attached to Process, so it is stopped under the same
            // process. The inner scope ends the attachment before the process is terminated.
            hosted::ps::Attach As(Process);
            Scripted.Stop();
        }
        hosted::ps::TerminateProcess(Process);
        hosted::ps::ReleaseProcess(Process);
        fake::Unload();
        hosted::Shutdown();
        EXPECT_EQ(hosted::verifier::Check(), "");
    }

    // Two workers are the default. Tests that deliver records one after another ask for a single
    // worker, because then one parked wait means that the previous record is completely dealt
    // with.
    MountOptions Options(std::vector<std::string> Flags = {}, unsigned Threads = 2) {
        MountOptions O;
        O.MountPoint = u"M";
        O.Flags = std::move(Flags);
        O.Threads = Threads;
        return O;
    }

    // Mounts Handler from the service process.
    void Mount(RequestHandler& Handler, MountOptions O, ServiceSettings Settings = {}) {
        // The attachment lasts only as long as this helper. The handler is a local of the calling
        // test while Served lives on until TearDown, so tests that mount this way unmount or stop
        // the service before they return.
        hosted::ps::Attach As(Process);
        Outcome<std::unique_ptr<Service>> Got = Service::Mount(O, Handler, std::move(Settings));
        ASSERT_TRUE(Got) << Got.Error().Message;
        Served = std::move(Got.Value());
    }

    PEPROCESS Process = nullptr;
    std::unique_ptr<Service> Served;
    testing::ScriptedService Scripted;
};

// Puts whole records back to back in the order given, with no padding between them, which is the
// form in which a batch is delivered to one wait.
std::vector<UCHAR> Join(std::initializer_list<std::vector<UCHAR>> Parts) {
    std::vector<UCHAR> All;
    for (const auto& P : Parts) {
        All.insert(All.end(), P.begin(), P.end());
    }
    return All;
}

// The lines a handler logs from its worker thread.
class LogLines {
  public:
    // The returned function keeps a pointer to this object, so the log has to outlive the handler
    // that is given the sink; the tests declare it before the handler for that reason.
    Logger Sink() {
        return [this](const std::string& Line) {
            std::lock_guard Guard(Lock);
            Lines.push_back(Line);
        };
    }
    // Returns a copy and clears nothing, so the count keeps growing over a test. A caller that
    // wants the lines of one step compares the size before and after it.
    std::vector<std::string> Taken() {
        std::lock_guard Guard(Lock);
        return Lines;
    }

  private:
    // Guards Lines, which a worker thread appends to while the test thread copies it.
    std::mutex Lock;
    std::vector<std::string> Lines;
};

// Copies the header out instead of casting, because a reply inside a batch can start at an odd
// offset such as 49. The buffer must hold a full header from Offset on; fields beyond the header
// size stay zero.
EVENT_INFORMATION HeaderAt(const std::vector<UCHAR>& Buffer, size_t Offset = 0) {
    EVENT_INFORMATION Header{};
    std::memcpy(&Header, Buffer.data() + Offset, TARVO_REPLY_HEADER_SIZE);
    return Header;
}

TEST_F(WorkerLoop, MountSendsTheRequestAndEveryWorkerWaits) {
    FileSystemHandler Handler(FileSystem{});
    MountOptions O = Options({"batching", "oplocks"}, 3);
    O.TimeoutMs = 20000;
    Mount(Handler, O);
    // The driver was loaded for this test, so its first volume is number 1, and the name it makes
    // up carries the same number.
    EXPECT_EQ(Served->Volume().MountId, 1u);
    EXPECT_EQ(Served->Volume().DeviceName, u"\\Volume{fake-1}");
    EXPECT_TRUE(Served->Batching());
    EVENT_START_REQUEST Sent = fake::LastStartRequest();
    EXPECT_EQ(Sent.Flags, TARVO_EVENT_BATCHING | TARVO_EVENT_OPLOCKS);
    EXPECT_EQ(Sent.IrpTimeout, 20000u);
    EXPECT_EQ(Sent.MountPoint[0], u'M');
    // One parked wait for each of the three threads asked for shows that no worker failed to start
    // or got stuck before its first wait.
    EXPECT_TRUE(fake::WaitForParkedWaits(1, 3));
    EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
}

TEST_F(WorkerLoop, MountFailuresSayWhatToDo) {
    // Arrange prepares the driver just before the mount is tried. The case that unloads the driver
    // has to stay last, since nothing loads it again and the cases after it would fail for the
    // wrong reason.
    struct Case {
        const char* Name;
        void (*Arrange)();
        const char* Says;
    } Cases[] = {
        {"refused", [] { fake::AnswerNextStart(TARVO_START_FAILED); }, "already used"},
        {"buffers", [] { fake::FailNextStart(STATUS_INSUFFICIENT_RESOURCES); }, "same version"},
        {"no driver", [] { fake::Unload(); }, "load the driver first"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        C.Arrange();
        FileSystemHandler Handler(FileSystem{});
        // The fixture's Mount insists on success, so the failing mount is made directly, under the
        // same attachment.
        hosted::ps::Attach As(Process);
        Outcome<std::unique_ptr<Service>> Got = Service::Mount(Options(), Handler);
        ASSERT_FALSE(Got);
        EXPECT_NE(Got.Error().Message.find(C.Says), std::string::npos) << Got.Error().Message;
    }
}

// Every kind of request the library types reaches its callback decoded and
// its answer goes back encoded; an operation it does not type, an empty
// slot and a malformed record are refused; a close is answered not at all.
TEST_F(WorkerLoop, EachTypedOperationReachesItsCallback) {
    // The callbacks run on the worker thread while the test reads these from its own, hence the
    // atomics.
    std::atomic<int> Opens{0};
    std::atomic<ULONGLONG> Closed{0};
    FileSystem Table;
    Table.Open = [&Opens](const OpenRequest& R, OpenAnswer& A) {
        ++Opens;
        EXPECT_EQ(R.FileName, u"\\dir\\a.txt");
        EXPECT_EQ(R.Disposition, static_cast<uint32_t>(FILE_OPEN_IF));
        // These three fields come back in the reply: the outcome and the directory mark are packed
        // together into Result, and the context travels in the reply's own Context field.
        A.Outcome = FILE_CREATED;
        A.Directory = true;
        A.Context = 0x1234;
        return STATUS_SUCCESS;
    };
    // The delivered cleanup record has the delete-on-close flag set, so the answer
    // STATUS_CANNOT_DELETE proves that the flag was decoded; a lost flag would give
    // STATUS_SUCCESS.
    Table.Cleanup = [](const HandleRequest& R) {
        return R.DeleteOnClose ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
    };
    Table.Close = [&Closed](const HandleRequest& R) { Closed = R.Context; };
    LogLines Log;
    FileSystemHandler Handler(Table, Log.Sink());
    Mount(Handler, Options({}, 1));

    testing::OpenRecordFields Open;
    Open.FileName = u"\\dir\\a.txt";
    Open.Disposition = FILE_OPEN_IF;
    Open.SerialNumber = 1;
    // Result and Context are what the reply header must hold. The read and write cases are refused
    // because this table leaves their slots empty; Read itself can be filled, as the large-answer
    // test does.
    struct Case {
        const char* Name;
        std::vector<UCHAR> Record;
        std::optional<NTSTATUS> Answer; // nothing: no reply is sent
        ULONGLONG Result;
        ULONGLONG Context;
    } Cases[] = {
        {"open", testing::BuildOpenRecord(Open), STATUS_SUCCESS,
         TarvoCreateReplyResult(TARVO_FLAG_DIRECTORY, FILE_CREATED), 0x1234},
        {"cleanup",
         testing::BuildHandleRecord(IRP_MJ_CLEANUP, 0x1234, TARVO_FLAG_DELETE_ON_CLOSE, 2),
         STATUS_CANNOT_DELETE, 0, 0x1234},
        {"read, not typed yet", fake::MakeRecord(176, 1, 3, IRP_MJ_READ),
         STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"write, not typed yet", fake::MakeRecord(176, 1, 4, IRP_MJ_WRITE),
         STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"device control", fake::MakeRecord(176, 1, 5, IRP_MJ_DEVICE_CONTROL),
         STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"open without a name", fake::MakeRecord(176, 1, 6, IRP_MJ_CREATE),
         STATUS_INVALID_PARAMETER, 0, 0},
        {"close", testing::BuildHandleRecord(IRP_MJ_CLOSE, 0x1234, 0, 0), std::nullopt, 0, 0},
    };
    // Counts the replies expected so far. It goes up only for cases that are answered, so the
    // close at the end must leave it where it was.
    size_t Replies = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The only worker has to be back in its wait before the next record is delivered, so each
        // case meets an idle worker.
        ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
        ASSERT_TRUE(fake::Deliver(1, C.Record));
        // There is no reply to wait for here; the effect of the close is checked after the loop.
        if (!C.Answer) {
            continue;
        }
        ASSERT_TRUE(fake::WaitForReplies(1, ++Replies));
        std::vector<UCHAR> Got = fake::Replies(1).back();
        // A reply without data is still 48 bytes long, the smallest size sent: the 40-byte header
        // and 8 bytes of room after it.
        ASSERT_EQ(Got.size(), 48u);
        EVENT_INFORMATION Header = HeaderAt(Got);
        EVENT_REQUEST Asked;
        // The serial number ties a reply to its request, so the expected value is taken from the
        // delivered record and not from the table.
        std::memcpy(&Asked, C.Record.data(), sizeof(Asked));
        EXPECT_EQ(Header.SerialNumber, Asked.SerialNumber);
        EXPECT_EQ(Header.Status, *C.Answer);
        EXPECT_EQ(Header.Result, C.Result);
        EXPECT_EQ(Header.Context, C.Context);
    }
    // The worker waits again only when it is done with the close, so from here on Closed and the
    // log can be read without a race.
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    EXPECT_EQ(Opens.load(), 1) << "the malformed open never reached the callback";
    {
        // Requests for operations the table does not serve are refused without a log line; only
        // the open that could not be decoded leaves one.
        std::vector<std::string> Logged = Log.Taken();
        ASSERT_EQ(Logged.size(), 1u) << "only the malformed open is reported";
        EXPECT_NE(Logged[0].find("CREATE request 6 refused: open request: file name"),
                  std::string::npos)
            << Logged[0];
    }
    EXPECT_EQ(Closed.load(), 0x1234u) << "the close reached its callback";
    EXPECT_EQ(fake::Replies(1).size(), Replies) << "and got no reply";
    EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
}

TEST_F(WorkerLoop, BatchedRecordsAreAnsweredInOneSortedBuffer) {
    // Nothing is scripted for IRP_MJ_CREATE, so the open in the batch gets the default refusal.
    Scripted.Answer(IRP_MJ_READ, testing::ScriptedAnswer::WithData({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    Scripted.Answer(IRP_MJ_WRITE, testing::ScriptedAnswer::WithStatus(STATUS_SUCCESS));
    {
        hosted::ps::Attach As(Process);
        ASSERT_TRUE(Scripted.Mount(Options({"batching"}, 1)));
    }
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    // All four records complete a single wait, 828 bytes in one go, and their answers have to come
    // back as one reply buffer.
    ASSERT_TRUE(fake::Deliver(1, Join({fake::MakeRecord(176, 1, 10, IRP_MJ_READ),
                                       fake::MakeRecord(300, 1, 11, IRP_MJ_WRITE),
                                       fake::MakeRecord(176, 1, 0, IRP_MJ_CLOSE),
                                       fake::MakeRecord(176, 1, 12, IRP_MJ_CREATE)})));
    ASSERT_TRUE(fake::WaitForReplies(1, 1));
    std::vector<UCHAR> Buffer = fake::Replies(1)[0];
    // The read takes 40 + 9 = 49 bytes; the write and the open carry no data and take the minimum
    // of 48. The close adds nothing, which makes 145.
    ASSERT_EQ(Buffer.size(), 49u + 48u + 48u) << "read with 9 bytes, write, open";
    EXPECT_EQ(HeaderAt(Buffer, 0).SerialNumber, 10u);
    EXPECT_EQ(HeaderAt(Buffer, 0).BufferLength, 9u);
    // Replies are packed without alignment: the second starts right after the first at 49, the
    // third at 49 + 48 = 97.
    EXPECT_EQ(HeaderAt(Buffer, 49).SerialNumber, 11u);
    EXPECT_EQ(HeaderAt(Buffer, 97).SerialNumber, 12u);
    EXPECT_EQ(HeaderAt(Buffer, 97).Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Scripted.ReceivedCount(), 4u) << "the close is kept too";
    // Index 1 is the write, the one record with a different length, so 300 shows that the batch
    // was split by each record's own Length.
    EXPECT_EQ(Scripted.ReceivedHeader(1).Length, 300u);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

// A large answer goes as IOCTL_EVENT_REPLY_DIRECT; this driver does not
// know that control, so the library sends it, and every later one, as
// IOCTL_EVENT_REPLY, whole.
TEST_F(WorkerLoop, ALargeReadAnswerReachesADriverWithoutTheDirectControl) {
    const ULONG Length = 64 * 1024;
    FileSystem Table;
    Table.Read = [](const ReadRequest& R, std::span<uint8_t> Data, ReadAnswer& A) {
        for (size_t I = 0; I < Data.size(); ++I) {
            // The pattern depends on the offset, so the two reads produce different bytes and an
            // answer left over from the first cannot pass for the second.
            Data[I] = static_cast<uint8_t>(I * 7 + R.Offset);
        }
        A.BytesRead = static_cast<uint32_t>(Data.size());
        return STATUS_SUCCESS;
    };
    FileSystemHandler Handler(Table);
    Mount(Handler, Options({}, 1));
    // Two rounds are needed: the first is where the driver turns the direct control down, the
    // second shows that later answers arrive as well.
    for (ULONG Serial = 1; Serial <= 2; ++Serial) {
        SCOPED_TRACE(Serial);
        std::vector<UCHAR> Record = fake::MakeRecord(176, 1, Serial, IRP_MJ_READ);
        READ_REQUEST_PAYLOAD Payload{};
        Payload.ByteOffset = Serial;
        // The record itself stays 176 bytes long; this field alone makes the answer large.
        Payload.BufferLength = Length;
        std::memcpy(Record.data() + TARVO_REQUEST_HEADER_SIZE, &Payload, sizeof(Payload));
        ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
        ASSERT_TRUE(fake::Deliver(1, Record));
        ASSERT_TRUE(fake::WaitForReplies(1, Serial));
        std::vector<UCHAR> Got = fake::Replies(1).back();
        ASSERT_EQ(Got.size(), TARVO_REPLY_HEADER_SIZE + Length);
        EVENT_INFORMATION Header = HeaderAt(Got);
        EXPECT_EQ(Header.SerialNumber, Serial);
        EXPECT_EQ(Header.BufferLength, Length);
        // A successful read reports the position after its last byte, so the first round expects 1
        // + 65536 = 65537.
        EXPECT_EQ(Header.Result, Serial + Length);
        const UCHAR* Data = Got.data() + offsetof(EVENT_INFORMATION, Buffer);
        for (size_t I = 0; I < Length; ++I) {
            ASSERT_EQ(Data[I], static_cast<UCHAR>(I * 7 + Serial)) << "byte " << I;
        }
    }
    // An attempt with the control the driver does not know must not count as a reply, nor lead to
    // the same answer being sent twice.
    EXPECT_EQ(fake::Replies(1).size(), 2u);
    EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
}

// Record buffers are kept from one read to the next, so a read's data span
// starts out holding an earlier read's bytes, maybe of another file. Each
// case first has a read fill a whole span with 0xEE, then answers a second
// read (same worker, so the same kept buffer) by writing Written bytes of
// 0x11 and counting Counted: the reply carries the counted bytes and
// nothing of the earlier read, whether the table declares that its read
// writes every byte it counts or leaves the library to clear the span.
TEST_F(WorkerLoop, ARecordBufferKeptFromAnEarlierReadSendsNoneOfItsBytes) {
    const ULONG Length = 64 * 1024;
    // Written is how much of the span the callback fills, Counted how much it claims to have read.
    // Declared says whether the table promises that these agree at least up to the count; the
    // undeclared cases are the ones that count bytes they never wrote.
    struct Case {
        const char* Name;
        bool Declared;
        ULONG Written;
        ULONG Counted;
    };
    const Case Cases[] = {
        {"undeclared, half written, all counted", false, Length / 2, Length},
        {"undeclared, nothing written, some counted", false, 0, 100},
        {"declared, all written and counted", true, Length, Length},
        {"declared, a short count", true, 100, 100},
        {"declared, a count shorter than the record's tail", true, 3, 3},
        {"declared, more written than counted", true, Length, 5000},
        {"declared, nothing counted", true, 0, 0},
    };
    // Every case mounts anew on the same driver, which numbers its volumes upwards, so the id
    // follows the case.
    ULONG MountId = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        ++MountId;
        // Set by the test thread before each delivery and read by the worker in the callback,
        // where it chooses between filling the span and playing the case.
        std::atomic<bool> Earlier{true};
        FileSystem Table;
        Table.ReadWritesEveryByteItCounts = C.Declared;
        Table.Read = [&](const ReadRequest&, std::span<uint8_t> Data, ReadAnswer& A) {
            if (Earlier) {
                std::memset(Data.data(), 0xEE, Data.size());
                A.BytesRead = static_cast<uint32_t>(Data.size());
                return STATUS_SUCCESS;
            }
            std::memset(Data.data(), 0x11, C.Written);
            A.BytesRead = C.Counted;
            return STATUS_SUCCESS;
        };
        FileSystemHandler Handler(Table);
        Mount(Handler, Options({}, 1));
        for (ULONG Serial = 1; Serial <= 2; ++Serial) {
            // Serial 1 is the read that soils the buffer with 0xEE, serial 2 the one under test.
            Earlier = Serial == 1;
            std::vector<UCHAR> Record = fake::MakeRecord(176, MountId, Serial, IRP_MJ_READ);
            READ_REQUEST_PAYLOAD Payload{};
            Payload.BufferLength = Length;
            std::memcpy(Record.data() + TARVO_REQUEST_HEADER_SIZE, &Payload, sizeof(Payload));
            ASSERT_TRUE(fake::WaitForParkedWaits(MountId, 1));
            ASSERT_TRUE(fake::Deliver(MountId, Record));
            // The first answer has to be out before Earlier changes, or the first read could
            // already take the second one's branch.
            ASSERT_TRUE(fake::WaitForReplies(MountId, Serial));
        }
        std::vector<UCHAR> Got = fake::Replies(MountId).back();
        ASSERT_GE(Got.size(), TARVO_REPLY_MINIMUM_SIZE);
        EVENT_INFORMATION Header = HeaderAt(Got);
        EXPECT_EQ(Header.SerialNumber, 2u);
        ASSERT_EQ(Header.BufferLength, C.Counted);
        // A small count does not shrink the reply below the minimum: 3 counted bytes still give
        // 48, while 100 give 140.
        EXPECT_EQ(Got.size(),
                  std::max<size_t>(TARVO_REPLY_MINIMUM_SIZE, TARVO_REPLY_HEADER_SIZE + C.Counted));
        const UCHAR* Data = Got.data() + offsetof(EVENT_INFORMATION, Buffer);
        // Runs to the end of the reply and not just to the count, so the filler after a short
        // answer is checked too.
        for (size_t I = 0; I < Got.size() - offsetof(EVENT_INFORMATION, Buffer); ++I) {
            // Bytes both written and counted are 0x11 and the rest must be zero. With half written
            // and all counted, bytes 0 to 32767 are 0x11 and the other 32768 are zero; with 3 and
            // 3, the filler after the third byte is zero.
            UCHAR Expected = I < std::min(C.Written, C.Counted) ? 0x11 : 0;
            ASSERT_EQ(Data[I], Expected) << "byte " << I;
        }
        EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
        // The callback refers to locals of this iteration, so the service has to be gone before
        // they are.
        Served.reset();
    }
}

// A read answered from the file system's own bytes (ReadInPlace). This
// driver has no split form of the direct reply, so every answer is copied
// into a record: the bytes lent, checked like Read's answers, once. The
// read's offset picks what the callback does.
TEST_F(WorkerLoop, AReadInPlaceAnswerIsCheckedAndSentOnce) {
    const ULONG Length = 64 * 1024;
    // One byte more than the reads ask for, so that lending all of it makes the case of an answer
    // that is too long.
    std::vector<uint8_t> Kept(Length + 1);
    for (size_t I = 0; I < Kept.size(); ++I) {
        Kept[I] = static_cast<uint8_t>(I * 11 + 5);
    }
    std::span<const uint8_t> All(Kept);
    // Callback is a std::function because the cases capture Kept's span. Status, Bytes and Result
    // describe the reply the driver should get, whatever the callback tried to send.
    struct Case {
        const char* Name;
        std::function<void(const ReadInPlaceAnswer&)> Callback;
        NTSTATUS Status;
        ULONG Bytes;        // the reply carries the first Bytes of Kept
        ULONGLONG Result;   // 0: the read's offset + Bytes
        const char* Logged; // nullptr: nothing
    };
    const Case Cases[] = {
        {"all asked for", [&](auto& A) { A(STATUS_SUCCESS, All.first(Length), std::nullopt); },
         STATUS_SUCCESS, Length, 0, nullptr},
        {"the end of the file", [&](auto& A) { A(STATUS_END_OF_FILE, {}, 77); }, STATUS_END_OF_FILE,
         0, 77, nullptr},
        {"a short answer", [&](auto& A) { A(STATUS_SUCCESS, All.first(10), std::nullopt); },
         STATUS_SUCCESS, 10, 0, nullptr},
        {"answered twice",
         [&](auto& A) {
             // The first answer stands with its 10 bytes and its result of 3; the second call
             // changes nothing in the reply and is only logged.
             A(STATUS_SUCCESS, All.first(10), 3);
             A(STATUS_SUCCESS, All.first(5), 4);
         },
         STATUS_SUCCESS, 10, 3, "answered more than once"},
        {"never answered", [](auto&) {}, STATUS_INTERNAL_ERROR, 0, 0, "returned without answering"},
        {"more than asked for", [&](auto& A) { A(STATUS_SUCCESS, All, std::nullopt); },
         STATUS_INTERNAL_ERROR, 0, 0, "bytes for a read of"},
        {"STATUS_PENDING", [&](auto& A) { A(STATUS_PENDING, {}, std::nullopt); },
         STATUS_INTERNAL_ERROR, 0, 0, "STATUS_PENDING"},
        {"threw before answering", [](auto&) { throw std::runtime_error("lost"); },
         STATUS_INTERNAL_ERROR, 0, 0, "threw"},
        {"threw after answering",
         [&](auto& A) {
             // The answer was already given when the exception comes, so the read keeps its
             // success and its 3 bytes. Thrown before any answer, the same kind of exception turns
             // the read into STATUS_INTERNAL_ERROR.
             A(STATUS_SUCCESS, All.first(3), std::nullopt);
             throw std::runtime_error("late");
         },
         STATUS_SUCCESS, 3, 0, "threw after it answered"},
    };
    FileSystem Table;
    Table.ReadInPlace = [&](const ReadRequest& R, const ReadInPlaceAnswer& A) {
        // Offsets start at 2, so the read at offset 2 runs the first case and the read at offset
        // 10 the ninth and last.
        Cases[R.Offset - 2].Callback(A);
    };
    LogLines Log;
    FileSystemHandler Handler(Table, Log.Sink());
    Mount(Handler, Options({}, 1));
    ULONG Serial = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        ++Serial;
        std::vector<UCHAR> Record = fake::MakeRecord(176, 1, Serial, IRP_MJ_READ);
        READ_REQUEST_PAYLOAD Payload{};
        Payload.ByteOffset = Serial + 1; // the case's index + 2
        Payload.BufferLength = Length;
        std::memcpy(Record.data() + TARVO_REQUEST_HEADER_SIZE, &Payload, sizeof(Payload));
        // The log keeps its lines over all cases, so each case is judged by what it adds to this
        // count.
        size_t LoggedBefore = Log.Taken().size();
        ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
        ASSERT_TRUE(fake::Deliver(1, Record));
        ASSERT_TRUE(fake::WaitForReplies(1, Serial));
        std::vector<UCHAR> Got = fake::Replies(1).back();
        EVENT_INFORMATION Header = HeaderAt(Got);
        EXPECT_EQ(Header.SerialNumber, Serial);
        EXPECT_EQ(Header.Status, C.Status);
        ASSERT_EQ(Header.BufferLength, C.Bytes);
        // Result is compared for successful reads only. Where the table holds 0 it is worked out:
        // the short answer is read at offset 4 with 10 bytes and must report 14.
        if (NT_SUCCESS(C.Status)) {
            EXPECT_EQ(Header.Result, C.Result != 0 ? C.Result : Payload.ByteOffset + C.Bytes);
        }
        ASSERT_GE(Got.size(), offsetof(EVENT_INFORMATION, Buffer) + C.Bytes);
        EXPECT_TRUE(std::equal(Kept.begin(), Kept.begin() + C.Bytes,
                               Got.begin() + offsetof(EVENT_INFORMATION, Buffer)));
        // The reply can be out before the callback has returned, so a second answer or a late
        // exception may be logged after it. Once the worker waits again, its log lines are
        // complete.
        ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
        std::vector<std::string> Logged = Log.Taken();
        if (C.Logged == nullptr) {
            EXPECT_EQ(Logged.size(), LoggedBefore);
        } else {
            // Exactly one new line: a misbehaving callback is reported once, not once for each
            // thing that followed from it.
            ASSERT_EQ(Logged.size(), LoggedBefore + 1);
            EXPECT_NE(Logged.back().find(C.Logged), std::string::npos) << Logged.back();
        }
    }
    EXPECT_EQ(fake::Replies(1).size(), std::size(Cases)) << "one reply for each read";
    EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
}

TEST_F(WorkerLoop, UnbatchedRepliesTravelAlone) {
    {
        hosted::ps::Attach As(Process);
        ASSERT_TRUE(Scripted.Mount(Options({}, 1)));
    }
    // Without the batching flag each record is delivered, answered and counted before the next, so
    // reply N must belong to serial N.
    for (ULONG Serial = 1; Serial <= 3; ++Serial) {
        ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
        ASSERT_TRUE(fake::Deliver(1, fake::MakeRecord(176, 1, Serial, IRP_MJ_READ)));
        ASSERT_TRUE(fake::WaitForReplies(1, Serial));
    }
    std::vector<std::vector<UCHAR>> Got = fake::Replies(1);
    ASSERT_EQ(Got.size(), 3u);
    for (ULONG I = 0; I < 3; ++I) {
        EXPECT_EQ(Got[I].size(), 48u);
        EXPECT_EQ(HeaderAt(Got[I]).SerialNumber, I + 1);
    }
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

// The full record behind a write notice is collected from the driver before
// the write is answered, so the driver is not left holding it; a notice
// whose write is gone by then is answered not at all.
TEST_F(WorkerLoop, WriteNoticeFetchesTheFullRecordFirst) {
    FileSystemHandler Handler(FileSystem{});
    Mount(Handler, Options({}, 1));

    // The notice is only 176 bytes long but announces 40176, far more than was delivered with it.
    // That difference is what sends the worker to fetch the rest.
    const ULONG Full = 176 + 40000;
    std::vector<UCHAR> Notice = fake::MakeRecord(176, 1, 21, IRP_MJ_WRITE);
    std::memcpy(Notice.data() + 56, &Full, 4);
    // The full record is built with serial 0 and offered under serial 21, and the reply has to
    // carry 21, the number the parked write is known by.
    fake::OfferFullRecord(1, 21, fake::MakeRecord(Full, 1, 0, IRP_MJ_WRITE));
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    ASSERT_TRUE(fake::Deliver(1, Notice));
    ASSERT_TRUE(fake::WaitForReplies(1, 1));
    std::vector<UCHAR> Got = fake::Replies(1)[0];
    ASSERT_EQ(Got.size(), 48u);
    EXPECT_EQ(HeaderAt(Got).SerialNumber, 21u);
    // The table has no write callback, so the refusal is the right answer; what matters is that it
    // comes after the record was collected.
    EXPECT_EQ(HeaderAt(Got).Status, STATUS_INVALID_DEVICE_REQUEST);

    // A notice whose write is no longer parked gets no reply at all.
    std::vector<UCHAR> Gone = fake::MakeRecord(176, 1, 22, IRP_MJ_WRITE);
    // No full record is offered for serial 22, so the fetch finds nothing to collect.
    std::memcpy(Gone.data() + 56, &Full, 4);
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    ASSERT_TRUE(fake::Deliver(1, Gone));
    // With the worker waiting again, a reply to the second notice would already have been counted.
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    EXPECT_EQ(fake::Replies(1).size(), 1u);
    EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
}

TEST_F(WorkerLoop, RecordLargerThanTheBufferWaitsForALargerOne) {
    ServiceSettings Settings;
    // Too small for the 3000-byte record delivered below, so the first wait cannot take it.
    Settings.WaitBufferBytes = 1024;
    {
        hosted::ps::Attach As(Process);
        ASSERT_TRUE(Scripted.Mount(Options({}, 1), Settings));
    }
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    ASSERT_TRUE(fake::Deliver(1, fake::MakeRecord(3000, 1, 5, IRP_MJ_CREATE)));
    // A reply shows that the record was held until a wait with enough room came, and was not
    // dropped or cut short.
    ASSERT_TRUE(fake::WaitForReplies(1, 1)) << "the worker grew its buffer to 4096";
    EXPECT_EQ(HeaderAt(fake::Replies(1)[0]).SerialNumber, 5u);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

TEST_F(WorkerLoop, UnmountNoticeAndUnreadableRecordsDoNotStopTheWorker) {
    {
        hosted::ps::Attach As(Process);
        ASSERT_TRUE(Scripted.Mount(Options({}, 1)));
    }
    // Mount id, serial number and major function are all 0. As 0 is also IRP_MJ_CREATE, the notice
    // must be recognised before the major function is looked at, or it would be answered as an
    // open.
    std::vector<UCHAR> Notice = fake::MakeRecord(176, 0, 0, 0);
    // 26 bytes are the 12 characters of the name and its terminator.
    std::memcpy(Notice.data() + 40, u"\\Volume{old}", 26);
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    ASSERT_TRUE(fake::Deliver(1, Notice));
    std::vector<UCHAR> Broken = fake::MakeRecord(176, 1, 3, IRP_MJ_READ);
    Broken[0] = 100; // Length below the fixed part
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    ASSERT_TRUE(fake::Deliver(1, Broken));
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    // A sound request after the two odd ones: only a worker that survived both can answer it.
    ASSERT_TRUE(fake::Deliver(1, fake::MakeRecord(176, 1, 4, IRP_MJ_READ)));
    ASSERT_TRUE(fake::WaitForReplies(1, 1));
    // This is the first reply of all, so neither the notice nor the record with the bad length was
    // answered.
    EXPECT_EQ(HeaderAt(fake::Replies(1)[0]).SerialNumber, 4u);
    EXPECT_EQ(Scripted.Notices(), std::vector<std::u16string>{u"\\Volume{old}"});
    EXPECT_EQ(Scripted.ReceivedCount(), 1u) << "only the readable request";
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

// Each road by which the service ends its mount leaves no wait parked, no
// worker running, no handle open.
TEST_F(WorkerLoop, EveryRoadOutEndsTheWorkersCleanly) {
    enum class Road { Unmount, ByMountPoint, StopOnly, Keepalive, ProcessEnds };
    // Releases tells whether the driver should see the volume released. Only a stop without
    // keepalive leaves it in place, since that ends the workers and nothing more.
    struct Case {
        const char* Name;
        Road How;
        bool Releases;
    } Cases[] = {
        {"unmount on the volume", Road::Unmount, true},
        {"unmount by mount point", Road::ByMountPoint, true},
        {"stop without release", Road::StopOnly, false},
        {"keepalive close", Road::Keepalive, true},
        {"process ends", Road::ProcessEnds, true},
    };
    ULONG MountId = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Each case gets a process of its own because one road consists in ending it; the
        // fixture's process has to last until TearDown.
        PEPROCESS Own = hosted::ps::CreateProcess("road");
        FileSystemHandler Handler(FileSystem{});
        ServiceSettings Settings;
        // Both roads that rely on a handle being closed need the keepalive: one closes it by
        // stopping the service, the other by the end of the process.
        Settings.Keepalive = C.How == Road::Keepalive || C.How == Road::ProcessEnds;
        // Declared outside the attached scope, because the road on which the process ends still
        // uses the service after that scope.
        std::unique_ptr<Service> S;
        {
            hosted::ps::Attach As(Own);
            Outcome<std::unique_ptr<Service>> Got =
                Service::Mount(Options({}, 2), Handler, Settings);
            ASSERT_TRUE(Got) << Got.Error().Message;
            S = std::move(Got.Value());
        }
        ++MountId;
        ASSERT_TRUE(fake::WaitForParkedWaits(MountId, 2));
        EXPECT_EQ(fake::KeepaliveArmed(MountId), Settings.Keepalive);
        {
            hosted::ps::Attach As(Own);
            switch (C.How) {
            case Road::Unmount:
                EXPECT_EQ(S->Unmount(), STATUS_SUCCESS);
                break;
            case Road::ByMountPoint:
                EXPECT_EQ(UnmountByMountPoint(u"M:"), STATUS_SUCCESS);
                // The release was asked for by name and not through this service, so the test
                // first waits until the service has noticed that its volume is gone, then stops
                // it.
                S->WaitUntilVolumeGone();
                S->Stop();
                EXPECT_EQ(fake::GlobalReleases().back(), u"M:");
                break;
            // The same call on both roads; what differs is whether stopping also closes an armed
            // keepalive, and with it releases the volume.
            case Road::StopOnly:
            case Road::Keepalive:
                S->Stop();
                break;
            // Nothing happens here, because the process must not be ended while this thread is
            // still attached to it.
            case Road::ProcessEnds:
                break;
            }
        }
        if (C.How == Road::ProcessEnds) {
            // Nobody calls the service on this road. Ending the process closes the keepalive
            // handle, and the driver takes that as the release.
            hosted::ps::TerminateProcess(Own);
            S->WaitUntilVolumeGone();
            S->Stop();
        }
        EXPECT_FALSE(S->Serving());
        EXPECT_EQ(fake::ParkedWaits(MountId), 0u);
        EXPECT_EQ(fake::Released(MountId), C.Releases);
        // The service goes before the process it was mounted from is given up.
        S.reset();
        hosted::ps::TerminateProcess(Own);
        hosted::ps::ReleaseProcess(Own);
    }
}

TEST_F(WorkerLoop, ScriptedAnswersGoOutAsScripted) {
    // 30 bytes is less than a reply header, so the case shows that raw bytes are sent as they are,
    // without being padded or corrected.
    std::vector<UCHAR> Malformed(30, 0xEE);
    struct Case {
        const char* Name;
        testing::ScriptedAnswer Answer;
        size_t Bytes;    // of the reply buffer
        ULONG Serial;    // in it
        NTSTATUS Status; // in it
    } Cases[] = {
        {"status", testing::ScriptedAnswer::WithStatus(STATUS_ACCESS_DENIED), 48, 7,
         STATUS_ACCESS_DENIED},
        {"data", testing::ScriptedAnswer::WithData(std::vector<UCHAR>(100, 1)), 140, 7,
         STATUS_SUCCESS},
        {"wrong serial", testing::ScriptedAnswer::WrongSerial(99), 48, 99, STATUS_SUCCESS},
        {"pending", testing::ScriptedAnswer::Pending(), 48, 7, STATUS_PENDING},
        {"raw bytes", testing::ScriptedAnswer::RawBytes(Malformed), 30, 0xEEEEEEEE,
         static_cast<NTSTATUS>(0xEEEEEEEE)},
    };
    {
        hosted::ps::Attach As(Process);
        ASSERT_TRUE(Scripted.Mount(Options({}, 1)));
    }
    size_t Count = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Applies to one request only, so every case sets its own answer just before delivering
        // serial 7.
        Scripted.AnswerNext(C.Answer);
        ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
        ASSERT_TRUE(fake::Deliver(1, fake::MakeRecord(176, 1, 7, IRP_MJ_READ)));
        ASSERT_TRUE(fake::WaitForReplies(1, ++Count));
        std::vector<UCHAR> Got = fake::Replies(1).back();
        ASSERT_EQ(Got.size(), C.Bytes);
        ULONG Serial;
        NTSTATUS Status;
        // Read straight from the front of the buffer, serial at 0 and status at 4. HeaderAt would
        // copy a whole header, more than the 30 raw bytes hold.
        std::memcpy(&Serial, Got.data(), 4);
        std::memcpy(&Status, Got.data() + 4, 4);
        EXPECT_EQ(Serial, C.Serial);
        EXPECT_EQ(Status, C.Status);
    }
    // Silence sends nothing; the worker goes back to waiting.
    Scripted.AnswerNext(testing::ScriptedAnswer::Silence());
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    ASSERT_TRUE(fake::Deliver(1, fake::MakeRecord(176, 1, 8, IRP_MJ_READ)));
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    // The worker has gone back to its wait without adding a reply, yet the silent request is among
    // those received, hence one more than the replies.
    EXPECT_EQ(fake::Replies(1).size(), Count);
    EXPECT_EQ(Scripted.ReceivedCount(), Count + 1);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}

TEST_F(WorkerLoop, DelayedAnswerWaitsForTheTestClock) {
    // Queued before the mount, so the answer is in place when the first request arrives.
    Scripted.AnswerNext(testing::ScriptedAnswer::WithStatus(STATUS_SUCCESS).After(5000));
    {
        hosted::ps::Attach As(Process);
        ASSERT_TRUE(Scripted.Mount(Options({}, 1)));
    }
    ASSERT_TRUE(fake::WaitForParkedWaits(1, 1));
    ASSERT_TRUE(fake::Deliver(1, fake::MakeRecord(176, 1, 3, IRP_MJ_READ)));
    // The clock may move only once the worker is in its timed wait. Advanced earlier, the delay
    // would start from the later time and the two steps below would not reach its end.
    ASSERT_TRUE(hosted::clock::WaitForTimedWaiters(1));
    // One millisecond short of the 5000 asked for, so nothing may have been sent; the single step
    // after it completes the delay.
    hosted::clock::AdvanceMs(4999);
    EXPECT_TRUE(fake::Replies(1).empty());
    hosted::clock::AdvanceMs(1);
    ASSERT_TRUE(fake::WaitForReplies(1, 1));
    EXPECT_EQ(HeaderAt(fake::Replies(1)[0]).SerialNumber, 3u);
    EXPECT_EQ(Scripted.Unmount(), STATUS_SUCCESS);
}


// The file system is handed its reporter once the volume is served; what
// it reports reaches the volume as the driver reads it, what the volume
// could not take is refused before anything travels, and a stopped
// service's reporter says the volume is gone.
TEST_F(WorkerLoop, ChangeReportsReachTheVolumeThroughTheReporterHandedAtMount) {
    std::shared_ptr<ChangeReporter> Given;
    // Plain variables are enough because the test reads them after Mount has returned and relies
    // on the callback having run by then, once.
    int Calls = 0;
    bool Waiting = false;
    FileSystem Table;
    Table.Mounted = [&](std::shared_ptr<ChangeReporter> Reporter) {
        ++Calls;
        Waiting = fake::ParkedWaits(1) > 0;
        Given = std::move(Reporter);
    };
    FileSystemHandler Handler(Table);
    Mount(Handler, Options());
    ASSERT_EQ(Calls, 1);
    EXPECT_TRUE(Waiting) << "handed only once a wait has reached the driver";
    // The file system gets the same object that the service hands out, so both reach the volume by
    // one path.
    ASSERT_EQ(Given, Served->Reporter());

    // Accepted reports stand between refused ones, so a refusal is also shown not to spoil the
    // next report. The long path is the permitted maximum of x characters behind a backslash, one
    // character over the limit.
    struct Case {
        const char* Name;
        std::u16string Path;
        ChangeAction Action;
        Changed What;
        NTSTATUS Status;
    } Cases[] = {
        {"added", u"\\docs\\new.txt", ChangeAction::Added, Changed::FileName, STATUS_SUCCESS},
        {"empty path", u"", ChangeAction::Added, Changed::FileName, STATUS_OBJECT_NAME_INVALID},
        {"modified", u"\\docs\\new.txt", ChangeAction::Modified, Changed::Size | Changed::LastWrite,
         STATUS_SUCCESS},
        {"relative path", u"docs", ChangeAction::Removed, Changed::DirectoryName,
         STATUS_OBJECT_NAME_INVALID},
        {"too long", u"\\" + std::u16string(ChangeReporter::MaximumPathLength, u'x'),
         ChangeAction::Added, Changed::FileName, STATUS_NAME_TOO_LONG},
        {"nothing changed", u"\\a", ChangeAction::Modified, Changed{}, STATUS_INVALID_PARAMETER},
    };
    // Grows with the accepted reports only, in the order they were made.
    std::vector<std::vector<UCHAR>> Expected;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(Given->Report(C.Path, C.Action, C.What), C.Status);
        if (C.Status == STATUS_SUCCESS) {
            Expected.push_back(*EncodeChangeReport(C.Path, C.Action, C.What));
        }
        // Compared after every case and not just at the end, so a refused report that travelled
        // all the same is pinned to its case.
        EXPECT_EQ(fake::ChangeReports(1), Expected);
    }

    EXPECT_EQ(Served->Unmount(), STATUS_SUCCESS);
    // Given still holds the reporter after the unmount, as a file system might; the call has to be
    // answered with a status, though there is no volume left to send to.
    EXPECT_EQ(Given->Report(u"\\late.txt", ChangeAction::Added, Changed::FileName),
              STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(fake::ChangeReports(1), Expected) << "nothing sent once the service stopped";
}

// Reports from the file system's own threads while the service stops: each
// either reaches the volume or is told the volume is gone, none is lost on
// the way and none touches a closed handle.
TEST_F(WorkerLoop, ChangeReportsRacingTheStopEndOneWayOrTheOther) {
    FileSystemHandler Handler(FileSystem{});
    Mount(Handler, Options());
    // A shared pointer, so the reporter stays valid for threads that call it after the service has
    // stopped.
    std::shared_ptr<ChangeReporter> Reporter = Served->Reporter();
    std::atomic<size_t> Reached{0};
    std::atomic<size_t> Refused{0};
    std::atomic<bool> Odd{false};
    std::vector<std::thread> Reporters;
    // Each thread reports until it is refused for the first time and then ends, so four threads
    // make exactly four refusals.
    for (int T = 0; T < 4; ++T) {
        Reporters.emplace_back([&] {
            for (;;) {
                NTSTATUS Status =
                    Reporter->Report(u"\\busy.txt", ChangeAction::Modified, Changed::LastWrite);
                if (Status == STATUS_SUCCESS) {
                    ++Reached;
                    std::this_thread::yield();
                } else {
                    Odd = Status != STATUS_NO_SUCH_DEVICE;
                    ++Refused;
                    return;
                }
            }
        });
    }
    // Waits until reports are really getting through, so that the stop falls among them and not
    // before the first.
    while (Reached.load() < 8) {
        std::this_thread::yield();
    }
    {
        hosted::ps::Attach As(Process);
        Served->Stop();
    }
    // All threads must be finished before the counters are compared, since a report still under
    // way could change them.
    for (std::thread& T : Reporters) {
        T.join();
    }
    EXPECT_FALSE(Odd.load());
    EXPECT_EQ(Refused.load(), 4u);
    // Every report that was told it succeeded is found at the driver, and the driver has none that
    // was refused.
    EXPECT_EQ(fake::ChangeReports(1).size(), Reached.load());
}

} // namespace
} // namespace tarvo::service
