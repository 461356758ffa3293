// The scripted service of the tests: a service on the library that answers
// each request as the test tells it — a status and data, a delay on the
// test clock, no answer at all, a wrong serial number, STATUS_PENDING, or
// reply bytes that break the protocol — and keeps a copy of every request
// record it received for the test to read.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/service.h"

namespace tarvo::testing {

struct ScriptedAnswer {
    enum class Kind {
        Reply,  // a reply record built from the fields below
        Silent, // no answer: the request waits for its time-out
        Raw,    // Raw bytes sent as one reply buffer, whatever they hold
    };
    Kind What = Kind::Reply;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONGLONG Result = 0;
    ULONGLONG Context = 0;
    std::vector<UCHAR> Data;
    // BufferLength field when it should not be the data size.
    std::optional<ULONG> BufferLength;
    // Answer under this serial number instead of the request's.
    std::optional<ULONG> SerialNumber;
    std::vector<UCHAR> Raw;
    // Answer only after this much test-clock time (the worker waits on the
    // test clock; advance it with hosted::clock::AdvanceMs).
    uint64_t DelayMs = 0;

    static ScriptedAnswer WithStatus(NTSTATUS Status) {
        ScriptedAnswer A;
        A.Status = Status;
        return A;
    }
    static ScriptedAnswer WithData(std::vector<UCHAR> Data, NTSTATUS Status = STATUS_SUCCESS) {
        ScriptedAnswer A = WithStatus(Status);
        A.Data = std::move(Data);
        return A;
    }
    static ScriptedAnswer Silence() {
        ScriptedAnswer A;
        A.What = Kind::Silent;
        return A;
    }
    static ScriptedAnswer Pending() { return WithStatus(STATUS_PENDING); }
    static ScriptedAnswer WrongSerial(ULONG Serial) {
        ScriptedAnswer A;
        A.SerialNumber = Serial;
        return A;
    }
    static ScriptedAnswer RawBytes(std::vector<UCHAR> Bytes) {
        ScriptedAnswer A;
        A.What = Kind::Raw;
        A.Raw = std::move(Bytes);
        return A;
    }
    ScriptedAnswer After(uint64_t Ms) const {
        ScriptedAnswer A = *this;
        A.DelayMs = Ms;
        return A;
    }
};

// Consulted for each request before the queued and per-major answers;
// nothing means "fall through to them".
using Script = std::function<std::optional<ScriptedAnswer>(const service::RequestView&)>;

class ScriptedService : public service::RequestHandler {
  public:
    ScriptedService() = default;
    ~ScriptedService() override;

    // The answer to every request of one major function.
    void Answer(UCHAR Major, ScriptedAnswer A);
    // Answers for the next requests, whatever their major function, in order;
    // they come before the per-major answers.
    void AnswerNext(ScriptedAnswer A);
    // The answer when nothing else applies; STATUS_INVALID_DEVICE_REQUEST
    // unless set, as for a file system that implements nothing.
    void AnswerOtherwise(ScriptedAnswer A);
    void SetScript(Script S);

    // Mounts through the library with this service as the handler.
    service::Outcome<service::MountedVolume> Mount(const service::MountOptions& Options,
                                                   service::ServiceSettings Settings = {});
    service::Service& Served() { return *Running; }
    bool Mounted() const { return Running != nullptr; }
    NTSTATUS Unmount();
    void Stop();

    // Copies of every request record received, in the order handled.
    std::vector<std::vector<UCHAR>> Received() const;
    size_t ReceivedCount() const;
    // The Nth record's header (0-based).
    EVENT_REQUEST ReceivedHeader(size_t N) const;
    // Blocks until at least Count records have arrived; FALSE when that does
    // not happen within a real-time safety limit (a hang, not a time-out
    // under test).
    bool WaitForRequests(size_t Count);
    // Names of the volumes whose unmount notices arrived.
    std::vector<std::u16string> Notices() const;
    // How many records each completed wait carried, in order.
    std::vector<size_t> Deliveries() const;

    std::optional<service::Reply> Handle(const service::RequestView& Request,
                                         service::VolumeChannel& Volume) override;
    void UnmountNotice(std::u16string_view DeviceName) override;
    void Delivered(size_t Records) override;

  private:
    ScriptedAnswer Choose(const service::RequestView& Request);

    mutable std::mutex Lock;
    std::condition_variable Arrived;
    std::map<UCHAR, ScriptedAnswer> PerMajor;
    std::deque<ScriptedAnswer> Queued;
    std::optional<ScriptedAnswer> Fallback;
    Script Scripted;
    std::vector<std::vector<UCHAR>> Records;
    std::vector<std::u16string> NoticeNames;
    std::vector<size_t> DeliverySizes;
    std::unique_ptr<service::Service> Running;
};

} // namespace tarvo::testing
