// JSON text for the web module's answers: objects of numbers, booleans and
// strings, written in order. Strings come from a file's bytes, which need
// not be text: each byte is one character (Latin-1), escaped where JSON
// wants it, so that any byte reaches JavaScript as it was and the text is
// always valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Json {
public:
    Json& open(const char* key = nullptr);  // an object, as a member when key is given
    Json& close();
    Json& number(const char* key, double value);
    Json& boolean(const char* key, bool value);
    Json& text(const char* key, const char* bytes, size_t count);
    Json& text(const char* key, const char* zeroEnded);
    Json& null(const char* key);
    const std::string& str() const { return out_; }

private:
    void member(const char* key);
    void quoted(const char* bytes, size_t count);

    std::string out_;
    bool first_ = true;
};
