// Security query and set records → SecurityRequest, and their replies. A
// query's answer is the parts of the file's descriptor the caller named;
// one larger than the caller's buffer goes back as STATUS_BUFFER_OVERFLOW
// with the size needed. A set's descriptor is checked against its record
// and for its form before the callback sees it.
#include <cstring>

#include "service/operation_records.h"

namespace tarvo::service {

namespace {

SecurityRequest Common(const RequestView& Record, ULONG Information) {
    SecurityRequest R;
    R.Context = Record.Header.Context;
    R.SecurityInformation = Information;
    R.ProcessId = Record.Header.ProcessId;
    return R;
}

} // namespace

SecurityRequest DecodeQuerySecurityRequest(const RequestView& Record, ULONG& BufferLength) {
    QUERY_SECURITY_REQUEST_PAYLOAD Payload;
    std::memcpy(&Payload, Record.Payload().data(), sizeof(Payload));
    BufferLength = Payload.BufferLength;
    return Common(Record, Payload.SecurityInformation);
}

Outcome<Reply> EncodeQuerySecurityAnswer(NTSTATUS Status, const SecurityRequest& Request,
                                         ULONG BufferLength,
                                         const std::vector<uint8_t>& Descriptor) {
    Reply R = ContextReply(Status, Request.Context);
    if (Status != STATUS_SUCCESS) {
        return R;
    }
    std::optional<std::vector<uint8_t>> Asked =
        SelectSecurityParts(Descriptor, Request.SecurityInformation);
    if (!Asked) {
        return Failure{STATUS_INTERNAL_ERROR,
                       "the security callback answered " + std::to_string(Descriptor.size()) +
                           " bytes that are not a well-formed self-relative descriptor"};
    }
    if (Asked->size() > BufferLength) {
        // The record still covers the size it names: the driver's rule for
        // how far a reply reaches does not depend on its status.
        R.Status = STATUS_BUFFER_OVERFLOW;
        R.Data.assign(Asked->size(), 0);
        return R;
    }
    R.Data.assign(Asked->begin(), Asked->end());
    return R;
}

Status DecodeSetSecurityRequest(const RequestView& Record, SecurityRequest& Out,
                                std::span<const uint8_t>& Descriptor) {
    if (Record.Bytes.size() < TARVO_SET_SECURITY_DESCRIPTOR_OFFSET) {
        return Failure{STATUS_INVALID_PARAMETER,
                       "the set-security record is too short for its fields"};
    }
    SET_SECURITY_REQUEST_PAYLOAD Payload;
    std::memcpy(&Payload, Record.Payload().data(), sizeof(Payload));
    Out = Common(Record, Payload.SecurityInformation);
    uint64_t End =
        static_cast<uint64_t>(Payload.SecurityDescriptorOffset) + Payload.SecurityDescriptorLength;
    if (Payload.SecurityDescriptorOffset < TARVO_SET_SECURITY_DESCRIPTOR_OFFSET ||
        End > Record.Bytes.size()) {
        return Failure{
            STATUS_INVALID_PARAMETER,
            "the descriptor (" + std::to_string(Payload.SecurityDescriptorLength) +
                " bytes at record offset " + std::to_string(Payload.SecurityDescriptorOffset) +
                ") is not within its record of " + std::to_string(Record.Bytes.size()) + " bytes"};
    }
    Descriptor =
        Record.Bytes.subspan(Payload.SecurityDescriptorOffset, Payload.SecurityDescriptorLength);
    if (!ValidSecurityDescriptor(Descriptor)) {
        return Failure{STATUS_INVALID_SECURITY_DESCR,
                       "the descriptor of the set is not a well-formed self-relative one"};
    }
    return Done{};
}

} // namespace tarvo::service
