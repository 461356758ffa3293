// UTF-16 text of the kernel and UTF-8 text of a terminal or command line:
// characters outside the basic plane travel as surrogate pairs in UTF-16
// and as one four-byte sequence in UTF-8.
#include "service/text.h"

#include "tarvo/file_system.h"

namespace tarvo::service {

std::string Narrow(const std::u16string& Text) {
    std::string Out;
    for (size_t i = 0; i < Text.size(); ++i) {
        char32_t C = Text[i];
        // The test on i + 1 keeps a high surrogate at the end of the text from reading past it.
        // For the pair D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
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
            // An unpaired surrogate also lands here: D800 becomes ED A0 80, which Widen does not
            // accept back.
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
        // The top bits of the lead byte give the sequence length; 0 marks a byte that cannot start
        // a character, such as a continuation byte 80 to BF.
        size_t Length = Lead < 0x80         ? 1
                        : (Lead >> 5) == 6  ? 2
                        : (Lead >> 4) == 14 ? 3
                        : (Lead >> 3) == 30 ? 4
                                            : 0;
        char32_t C = Length == 1   ? Lead
                     : Length == 2 ? Lead & 0x1F
                     : Length == 3 ? Lead & 0x0F
                                   : Lead & 0x07;
        // Checking the whole length first keeps the loop below inside Text when a sequence is cut
        // off at the end.
        bool Valid = Length != 0 && i + Length <= Text.size();
        for (size_t k = 1; Valid && k < Length; ++k) {
            unsigned char Follow = static_cast<unsigned char>(Text[i + k]);
            Valid = (Follow >> 6) == 2;
            C = (C << 6) | (Follow & 0x3F);
        }
        if (!Valid || C > 0x10FFFF || (C >= 0xD800 && C < 0xE000)) {
            Out += u'\uFFFD';
            // Only one byte is skipped, so a good character right after a broken lead survives: E2
            // 41 gives U+FFFD and then A.
            ++i;
            continue;
        }
        if (C >= 0x10000) {
            // The reverse of the sum in Narrow: 0x1F600 leaves 0xF600, which splits into D83D and
            // DE00.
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

} // namespace tarvo::service

namespace tarvo {

std::string Utf8(std::u16string_view Name) {
    return service::Narrow(std::u16string(Name));
}

std::optional<std::u16string> Utf16(std::string_view Name) {
    std::u16string Wide = service::Widen(std::string(Name));
    // Widen never fails, so bad input is found by converting back: a replaced byte returns as EF
    // BF BD and differs. A real U+FFFD in Name survives the round trip and is accepted, which a
    // search for that character would not allow.
    if (service::Narrow(Wide) != Name) {
        return std::nullopt;
    }
    return Wide;
}

} // namespace tarvo
