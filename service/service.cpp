// Mount, serve, unmount: the life of one volume on the service's side.
#include "service/service.h"

#include <cstdio>
#include <cstring>

namespace tarvo::service {

namespace {

// Opens the global control device, saying what to do when it is missing.
Outcome<HANDLE> OpenGlobalDevice() {
    HANDLE Handle = nullptr;
    NTSTATUS Status = native::Open(GlobalDevicePath, &Handle);
    if (!NT_SUCCESS(Status)) {
        return Failure{Status, "cannot open \\DosDevices\\Global\\VantorQuillon_3229 (status " +
                                   StatusText(Status) + "): load the driver first"};
    }
    return Handle;
}

} // namespace

Outcome<MountedVolume> SendStartRequest(const StartRequest& Request) {
    Outcome<HANDLE> Global = OpenGlobalDevice();
    if (!Global) {
        return Global.Error();
    }
    // One buffer in and out, as the driver writes its result over the
    // request; the request itself is kept to tell the two apart.
    EVENT_START_REQUEST Exchange = Request.Record;
    native::IoResult Sent =
        native::DeviceControl(*Global, IOCTL_EVENT_START, &Exchange, sizeof(Exchange), &Exchange,
                              sizeof(EVENT_START_RESULT));
    native::Close(*Global);
    EVENT_START_RESULT Result;
    std::memcpy(&Result, &Exchange, sizeof(Result));
    return DecodeStartResult(Sent.Status, Sent.Information, Result, Request.Record);
}

NTSTATUS UnmountByMountPoint(const std::u16string& MountPoint) {
    Outcome<HANDLE> Global = OpenGlobalDevice();
    if (!Global) {
        return Global.Error().Status;
    }
    // The name without the \DosDevices\ prefix and without a terminator.
    size_t Bytes = MountPoint.size() * sizeof(char16_t);
    if (Bytes > MAXUSHORT) {
        native::Close(*Global);
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<UCHAR> Input(offsetof(RELEASE_MOUNT_POINT_REQUEST, Buffer) + Bytes);
    RELEASE_MOUNT_POINT_REQUEST Header{};
    Header.Length = Header.MaximumLength = static_cast<USHORT>(Bytes);
    std::memcpy(Input.data(), &Header, offsetof(RELEASE_MOUNT_POINT_REQUEST, Buffer));
    std::memcpy(Input.data() + offsetof(RELEASE_MOUNT_POINT_REQUEST, Buffer), MountPoint.data(),
                Bytes);
    native::IoResult Sent = native::DeviceControl(*Global, IOCTL_EVENT_RELEASE, Input.data(),
                                                  static_cast<ULONG>(Input.size()), nullptr, 0);
    native::Close(*Global);
    return Sent.Status;
}

Outcome<std::vector<UCHAR>> HostedDescriptorParser(const std::u16string& Text) {
    return native::ParseSecurityDescriptor(Text);
}

Outcome<std::unique_ptr<Service>>
Service::Mount(const MountOptions& Options, RequestHandler& Handler, ServiceSettings Settings) {
    PEPROCESS Process = Settings.Process != nullptr ? Settings.Process : native::CurrentProcess();
    std::shared_ptr<void> Acting = native::ActFor(Process);
    Outcome<StartRequest> Request = BuildStartRequest(Options, HostedDescriptorParser);
    if (!Request) {
        return Request.Error();
    }
    Outcome<MountedVolume> Mounted = SendStartRequest(*Request);
    if (!Mounted) {
        return Mounted.Error();
    }
    Outcome<std::unique_ptr<VolumeChannel>> Channel =
        VolumeChannel::Open(Mounted->VolumeDevicePath(), Request->Batching());
    if (!Channel) {
        UnmountByMountPoint(Options.MountPoint);
        return Channel.Error();
    }
    std::unique_ptr<Service> Served(
        new Service(std::move(Mounted.Value()), std::move(Channel.Value()), Process));
    Served->Workers = std::make_unique<WorkerPool>(*Served->Channel_, Handler, Settings.Log);
    Served->Workers->Start(Request->Threads, Process, Settings.WaitBufferBytes);

    // The driver attaches the special files (keepalive, notification) only
    // once a wait has reached it; an earlier open gets a handle on which
    // their controls are refused.
    if (!Served->Workers->WaitForFirstWait()) {
        Served->Unmount();
        return Failure{STATUS_NO_SUCH_DEVICE,
                       "the volume went away before the service's first wait"};
    }
    if (Settings.Keepalive) {
        if (Status Armed = Served->Channel_->ArmKeepalive(); !Armed) {
            Served->Unmount();
            return Armed.Error();
        }
    }
    Served->Reports =
        std::make_shared<VolumeChangeReporter>(Served->Mounted.VolumeDevicePath(), Process);
    Handler.Mounted(Served->Reports);
    return Served;
}

Service::~Service() {
    // An orderly end: the release unmounts at once, where a keepalive's
    // close would have the driver wait for the service to take its notice.
    if (!Stopped) {
        Unmount();
    }
}

NTSTATUS Service::Unmount() {
    std::shared_ptr<void> Acting = native::ActFor(Process);
    NTSTATUS Released = STATUS_SUCCESS;
    if (!Stopped) {
        Workers->Stop();
        Released = Channel_->Release();
    }
    Stop();
    return Released;
}

void Service::Stop() {
    if (Stopped) {
        return;
    }
    Stopped = true;
    if (Reports) {
        Reports->Close();
    }
    std::shared_ptr<void> Acting = native::ActFor(Process);
    if (Workers) {
        Workers->Stop();
        Workers->Join();
    }
    Channel_->Close();
}

void Service::WaitUntilVolumeGone() {
    if (Workers) {
        Workers->WaitUntilEnded();
    }
}

bool Service::WaitUntilVolumeGone(std::chrono::milliseconds Limit) {
    return !Workers || Workers->WaitUntilEnded(Limit);
}

} // namespace tarvo::service
