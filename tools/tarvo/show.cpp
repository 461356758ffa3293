// Listings for the operator: the kernel's names, event log and debugger
// output, its UTF-16 text printed as UTF-8.
#include "tarvo/show.h"

#include "core/log.h"
#include "hosted/debugger.h"
#include "hosted/eventlog.h"
#include "hosted/object.h"

namespace tarvo::cli {

void ShowNames(std::FILE* Out, const std::u16string& Filter) {
    for (const auto& Entry : hosted::ob::ListNames()) {
        if (!Filter.empty() && Entry.Name.find(Filter) == std::u16string::npos &&
            Entry.Target.find(Filter) == std::u16string::npos) {
            continue;
        }
        if (Entry.Target.empty()) {
            std::fprintf(Out, "  %-14s %s\n", Entry.Type.c_str(), Narrow(Entry.Name).c_str());
        } else {
            std::fprintf(Out, "  %-14s %s -> %s\n", Entry.Type.c_str(), Narrow(Entry.Name).c_str(),
                         Narrow(Entry.Target).c_str());
        }
    }
}

namespace {

// True when Next carries on the message that Entry began: the driver cuts a
// long message into entries of TARVO_LOG_PIECE_CHARS characters, written
// one after the other with the same packet fields, so only a full piece can
// be followed by more of its message.
bool ContinuesMessage(const hosted::eventlog::Entry& Entry, const hosted::eventlog::Entry& Next) {
    return Entry.Strings.size() == 1 && Entry.Strings[0].size() == TARVO_LOG_PIECE_CHARS &&
           Next.Strings.size() == 1 && Next.IoObject == Entry.IoObject &&
           Next.Packet.ErrorCode == Entry.Packet.ErrorCode &&
           Next.Packet.FinalStatus == Entry.Packet.FinalStatus &&
           Next.Packet.MajorFunctionCode == Entry.Packet.MajorFunctionCode;
}

} // namespace

void ShowEventLog(std::FILE* Out) {
    auto Entries = hosted::eventlog::Entries();
    if (Entries.empty()) {
        std::fprintf(Out, "  (no entries)\n");
    }
    for (size_t i = 0; i < Entries.size(); ++i) {
        const auto& E = Entries[i];
        std::u16string Message = hosted::eventlog::Render(E);
        while (i + 1 < Entries.size() && ContinuesMessage(Entries[i], Entries[i + 1])) {
            Message += hosted::eventlog::Render(Entries[++i]);
        }
        std::string Text = Narrow(Message);
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) {
            Text.pop_back();
        }
        bool Error = (static_cast<unsigned>(E.Packet.ErrorCode) >> 30) == 3;
        if (Error) {
            std::fprintf(Out, "  error  0x%08X  %s\n", static_cast<unsigned>(E.Packet.FinalStatus),
                         Text.c_str());
        } else {
            std::fprintf(Out, "  info               %s\n", Text.c_str());
        }
    }
}

void ShowDebuggerOutput(std::FILE* Out) {
    auto Lines = hosted::debugger::Output();
    if (Lines.empty()) {
        std::fprintf(Out, "  (no output)\n");
    }
    for (const auto& L : Lines) {
        std::string Text = L.Text;
        while (!Text.empty() && Text.back() == '\n') {
            Text.pop_back();
        }
        std::fprintf(Out, "  %s\n", Text.c_str());
    }
}

} // namespace tarvo::cli
