// Listings for the operator. Text from the kernel is UTF-16; it is printed
// as UTF-8, with characters outside the basic plane kept as surrogate-free
// code points, and what the operator types is read as UTF-8.
#include "tarvo/show.h"

#include "core/log.h"
#include "hosted/debugger.h"
#include "hosted/eventlog.h"
#include "hosted/object.h"

namespace tarvo::cli {

std::string Narrow(const std::u16string& Text) {
    std::string Out;
    for (size_t i = 0; i < Text.size(); ++i) {
        char32_t C = Text[i];
        if (C >= 0xD800 && C < 0xDC00 && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 &&
            Text[i + 1] < 0xE000) {
            C = 0x10000 + ((C - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
            ++i;
        }
        if (C < 0x80) {
            Out += static_cast<char>(C);
        } else if (C < 0x800) {
            Out += static_cast<char>(0xC0 | (C >> 6));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        } else if (C < 0x10000) {
            Out += static_cast<char>(0xE0 | (C >> 12));
            Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        } else {
            Out += static_cast<char>(0xF0 | (C >> 18));
            Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
            Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        }
    }
    return Out;
}

std::u16string Widen(const std::string& Text) {
    std::u16string Out;
    for (size_t i = 0; i < Text.size();) {
        unsigned char Lead = static_cast<unsigned char>(Text[i]);
        size_t Length = Lead < 0x80         ? 1
                        : (Lead >> 5) == 6  ? 2
                        : (Lead >> 4) == 14 ? 3
                        : (Lead >> 3) == 30 ? 4
                                            : 0;
        char32_t C = Length == 1   ? Lead
                     : Length == 2 ? Lead & 0x1F
                     : Length == 3 ? Lead & 0x0F
                                   : Lead & 0x07;
        bool Valid = Length != 0 && i + Length <= Text.size();
        for (size_t k = 1; Valid && k < Length; ++k) {
            unsigned char Follow = static_cast<unsigned char>(Text[i + k]);
            Valid = (Follow >> 6) == 2;
            C = (C << 6) | (Follow & 0x3F);
        }
        if (!Valid || C > 0x10FFFF || (C >= 0xD800 && C < 0xE000)) {
            Out += u'\uFFFD';
            ++i;
            continue;
        }
        if (C >= 0x10000) {
            C -= 0x10000;
            Out += static_cast<char16_t>(0xD800 + (C >> 10));
            Out += static_cast<char16_t>(0xDC00 + (C & 0x3FF));
        } else {
            Out += static_cast<char16_t>(C);
        }
        i += Length;
    }
    return Out;
}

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
