// Listings for the operator. Text from the kernel is UTF-16; it is printed
// as UTF-8, with characters outside the basic plane kept as surrogate-free
// code points.
#include "tarvo/show.h"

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

void ShowEventLog(std::FILE* Out) {
    auto Entries = hosted::eventlog::Entries();
    if (Entries.empty()) {
        std::fprintf(Out, "  (no entries)\n");
    }
    for (const auto& E : Entries) {
        bool Error = (static_cast<unsigned>(E.Packet.ErrorCode) >> 30) == 3;
        std::string Text = Narrow(hosted::eventlog::Render(E));
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) {
            Text.pop_back();
        }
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
