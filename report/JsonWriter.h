// A small streaming JSON writer: objects, arrays, strings (escaped for any
// bytes: invalid UTF-8 becomes U+FFFD), integers and fixed-point numbers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace kelm::report {

class TJsonWriter {
public:
    explicit TJsonWriter(std::ostream &Out) : FOut(Out) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    // The name of the next member of the open object.
    void Key(std::string_view Name);
    void String(std::string_view Text);
    void Int(int64_t Value);
    void Number(double Value); // three decimals at most
    void Bool(bool Value);
    void Null();

    // Key and value at once.
    template <class T> void Member(std::string_view Name, const T &Value)
    {
        Key(Name);
        Put(Value);
    }

private:
    void Put(std::string_view Text) { String(Text); }
    void Put(const char *Text) { String(Text); }
    void Put(const std::string &Text) { String(Text); }
    void Put(int64_t Value) { Int(Value); }
    void Put(int Value) { Int(Value); }
    void Put(uint32_t Value) { Int(Value); }
    void Put(double Value) { Number(Value); }
    void Put(bool Value) { Bool(Value); }
    void Separate();

    std::ostream &FOut;
    std::vector<bool> FFirst; // per open container: no member yet
    bool FAfterKey = false;
};

// Text as a JSON string's content (no quotes), for other writers.
void AppendJsonEscaped(std::string &Out, std::string_view Text);

} // namespace kelm::report
