// The scripted service: answers chosen by the test, requests kept for it.
#include "support/scripted_service.h"

#include <chrono>
#include <cstring>

#include "platform/io.h"
#include "platform/ke.h"

namespace tarvo::testing {

// Plays the service side of a mount with answers a test lays down in advance. Mount hands the
// service this object, and each request then passes through Handle, which picks an answer, records
// the request's bytes, waits if told to and replies. The scripts, records and notices are shared
// with the test under Lock, and Arrived wakes a test waiting for requests. Running goes first on
// destruction, while the members Handle uses still exist.
ScriptedService::~ScriptedService() {
    // The service's own end: a volume still mounted is released.
    Running.reset();
}

void ScriptedService::Answer(UCHAR Major, ScriptedAnswer A) {
    std::lock_guard Guard(Lock);
    PerMajor[Major] = std::move(A);
}

void ScriptedService::AnswerNext(ScriptedAnswer A) {
    std::lock_guard Guard(Lock);
    Queued.push_back(std::move(A));
}

void ScriptedService::AnswerOtherwise(ScriptedAnswer A) {
    std::lock_guard Guard(Lock);
    Fallback = std::move(A);
}

void ScriptedService::SetScript(Script S) {
    std::lock_guard Guard(Lock);
    Scripted = std::move(S);
}

// On failure the error is passed on and Running stays as it was.
service::Outcome<service::MountedVolume>
ScriptedService::Mount(const service::MountOptions& Options, service::ServiceSettings Settings) {
    auto Served = service::Service::Mount(Options, *this, std::move(Settings));
    if (!Served) {
        return Served.Error();
    }
    Running = std::move(Served.Value());
    return Running->Volume();
}

NTSTATUS ScriptedService::Unmount() {
    if (!Running) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return Running->Unmount();
}

void ScriptedService::Stop() {
    if (Running) {
        Running->Stop();
    }
}

std::vector<std::vector<UCHAR>> ScriptedService::Received() const {
    std::lock_guard Guard(Lock);
    return Records;
}

size_t ScriptedService::ReceivedCount() const {
    std::lock_guard Guard(Lock);
    return Records.size();
}

// An N past the last record gives an all-zero header.
EVENT_REQUEST ScriptedService::ReceivedHeader(size_t N) const {
    std::lock_guard Guard(Lock);
    EVENT_REQUEST Header{};
    if (N < Records.size()) {
        std::memcpy(&Header, Records[N].data(), sizeof(Header));
    }
    return Header;
}

// Gives up with false after 30 seconds. A notice also signals Arrived, but only Records count
// here.
bool ScriptedService::WaitForRequests(size_t Count) {
    std::unique_lock Guard(Lock);
    return Arrived.wait_for(Guard, std::chrono::seconds(30),
                            [&] { return Records.size() >= Count; });
}

std::vector<std::u16string> ScriptedService::Notices() const {
    std::lock_guard Guard(Lock);
    return NoticeNames;
}

std::vector<size_t> ScriptedService::Deliveries() const {
    std::lock_guard Guard(Lock);
    return DeliverySizes;
}

// The parameter hides the member Records: it is a count, not the kept requests.
void ScriptedService::Delivered(size_t Records) {
    std::lock_guard Guard(Lock);
    DeliverySizes.push_back(Records);
}

// The order is script, queue, major function, fallback. A queued answer is used up, the others are
// copied and serve again: with one queued, a second request of that major function gets its
// PerMajor answer.
ScriptedAnswer ScriptedService::Choose(const service::RequestView& Request) {
    std::lock_guard Guard(Lock);
    if (Scripted) {
        // The script runs with Lock held; an empty result passes the request on to the other
        // answers.
        if (std::optional<ScriptedAnswer> A = Scripted(Request)) {
            return *A;
        }
    }
    if (!Queued.empty()) {
        ScriptedAnswer A = std::move(Queued.front());
        Queued.pop_front();
        return A;
    }
    if (auto Found = PerMajor.find(Request.Header.MajorFunction); Found != PerMajor.end()) {
        return Found->second;
    }
    return Fallback.value_or(ScriptedAnswer::WithStatus(STATUS_INVALID_DEVICE_REQUEST));
}

std::optional<service::Reply> ScriptedService::Handle(const service::RequestView& Request,
                                                      service::VolumeChannel& Volume) {
    // Chosen before the request is recorded, so once WaitForRequests has counted a request, later
    // changes to the answers no longer affect it.
    ScriptedAnswer A = Choose(Request);
    {
        std::lock_guard Guard(Lock);
        Records.emplace_back(Request.Bytes.begin(), Request.Bytes.end());
        Arrived.notify_all();
    }
    if (A.DelayMs != 0) {
        // On the test clock this parks until the test advances past it.
        LARGE_INTEGER Interval;
        // Negative means relative, in units of 100 ns: 5 ms becomes -50000. Lock is free during
        // the wait.
        Interval.QuadPart = -static_cast<LONGLONG>(A.DelayMs) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &Interval);
    }
    switch (A.What) {
    case ScriptedAnswer::Kind::Silent:
        return std::nullopt;
    case ScriptedAnswer::Kind::Raw:
        // Sent as it stands, even for a request that expects no reply.
        Volume.SendReplyBuffer(A.Raw);
        return std::nullopt;
    case ScriptedAnswer::Kind::Reply:
        break;
    }
    service::Reply R;
    // A scripted serial number replaces the request's own, so a reply can name another request.
    R.SerialNumber = A.SerialNumber.value_or(Request.Header.SerialNumber);
    R.Status = A.Status;
    R.Result = A.Result;
    R.Context = A.Context;
    R.Data = std::move(A.Data);
    R.BufferLength = A.BufferLength;
    R.ToWrite = Request.Header.MajorFunction == IRP_MJ_WRITE;
    // Without a scripted serial number, a request that expects no reply gets none, whatever status
    // was chosen.
    if (!Request.ExpectsReply() && !A.SerialNumber) {
        return std::nullopt;
    }
    if (!Request.ExpectsReply()) {
        // A reply scripted for a request that expects none goes out alone.
        Volume.SendReplies(std::span<service::Reply>(&R, 1));
        return std::nullopt;
    }
    return R;
}

void ScriptedService::UnmountNotice(std::u16string_view DeviceName) {
    std::lock_guard Guard(Lock);
    NoticeNames.emplace_back(DeviceName);
    Arrived.notify_all();
}

} // namespace tarvo::testing
