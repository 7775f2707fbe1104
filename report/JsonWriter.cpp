/*
 * Streams JSON text piece by piece, placing commas and escapes so that callers give only the
 * structure. Keys and values call Separate first, which uses the innermost open container to
 * decide on a comma. Callers must pair each Begin with its End and follow each Key with exactly
 * one value.
 */
#include "JsonWriter.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace kelm::report {

namespace {

// The length of the valid UTF-8 sequence at Text[I], or 0.
std::size_t Utf8Length(std::string_view Text, std::size_t I)
{
    const auto C = static_cast<unsigned char>(Text[I]);
    std::size_t N = 0;
    uint32_t Min = 0;
    if (C >= 0xC2 && C <= 0xDF) {
        N = 2;
        Min = 0x80;
    } else if (C >= 0xE0 && C <= 0xEF) {
        N = 3;
        Min = 0x800;
    } else if (C >= 0xF0 && C <= 0xF4) {
        N = 4;
        Min = 0x10000;
    } else {
        return 0;
    }
    if (I + N > Text.size())
        return 0;
    // The mask drops the length marker bits of the first byte, leaving 0x0F for N = 3. Bytes E2 82
    // AC then build up 0x2, 0x82 and 0x20AC.
    uint32_t Code = C & (0xFFu >> (N + 1));
    for (std::size_t K = 1; K < N; ++K) {
        const auto D = static_cast<unsigned char>(Text[I + K]);
        if ((D & 0xC0) != 0x80)
            return 0;
        Code = (Code << 6) | (D & 0x3Fu);
    }
    // Min refuses overlong forms such as E0 80 80, which decodes to 0; surrogates are not valid in
    // UTF-8 either.
    if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF))
        return 0;
    return N;
}

} // namespace

void AppendJsonEscaped(std::string &Out, std::string_view Text)
{
    for (std::size_t I = 0; I < Text.size(); ++I) {
        const auto C = static_cast<unsigned char>(Text[I]);
        switch (C) {
        case '"':
            Out += "\\\"";
            continue;
        case '\\':
            Out += "\\\\";
            continue;
        case '\n':
            Out += "\\n";
            continue;
        case '\r':
            Out += "\\r";
            continue;
        case '\t':
            Out += "\\t";
            continue;
        default:
            break;
        }
        if (C < 0x20 || C == 0x7F) {
            char Buffer[8];
            std::snprintf(Buffer, sizeof Buffer, "\\u%04x", static_cast<unsigned>(C));
            Out += Buffer;
        } else if (C < 0x80) {
            Out.push_back(static_cast<char>(C));
        } else if (const std::size_t N = Utf8Length(Text, I); N > 0) {
            Out.append(Text.substr(I, N));
            // The loop's own increment steps over the last byte of the sequence.
            I += N - 1;
        } else {
            // Only one byte is consumed, so the next is judged afresh: a text cut off after E2 82
            // ends in two replacements.
            Out += "\\ufffd";
        }
    }
}

// A value right after its key needs no comma, so the flag is cleared and the container left alone.
// Otherwise the first item only clears the container's mark and later ones get a comma: in
// {"a":1,"b":2} only the key b writes one.
void TJsonWriter::Separate()
{
    if (FAfterKey) {
        FAfterKey = false;
        return;
    }
    if (!FFirst.empty()) {
        if (!FFirst.back())
            FOut << ',';
        FFirst.back() = false;
    }
}

void TJsonWriter::BeginObject()
{
    Separate();
    FOut << '{';
    FFirst.push_back(true);
}

void TJsonWriter::EndObject()
{
    FOut << '}';
    FFirst.pop_back();
}

void TJsonWriter::BeginArray()
{
    Separate();
    FOut << '[';
    FFirst.push_back(true);
}

void TJsonWriter::EndArray()
{
    FOut << ']';
    FFirst.pop_back();
}

void TJsonWriter::Key(std::string_view Name)
{
    Separate();
    std::string Text = "\"";
    AppendJsonEscaped(Text, Name);
    Text += "\":";
    FOut << Text;
    FAfterKey = true;
}

void TJsonWriter::String(std::string_view Value)
{
    Separate();
    std::string Text = "\"";
    AppendJsonEscaped(Text, Value);
    Text += '"';
    FOut << Text;
}

void TJsonWriter::Int(int64_t Value)
{
    Separate();
    FOut << Value;
}

void TJsonWriter::Number(double Value)
{
    Separate();
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(Value)) {
        FOut << "null";
        return;
    }
    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "%.3f", Value);
    FOut << Buffer;
}

void TJsonWriter::Bool(bool Value)
{
    Separate();
    FOut << (Value ? "true" : "false");
}

void TJsonWriter::Null()
{
    Separate();
    FOut << "null";
}

} // namespace kelm::report
