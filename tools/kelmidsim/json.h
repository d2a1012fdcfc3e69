// A small JSON writer for kelmidsim's --json report: objects keep the order
// in which their members are added, so the output reads like the report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelmidsim {

class Json {
public:
    enum Kind { Null, Bool, Int, Real, String, Array, Object };

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : kind_(Bool), bool_(b) {}
    Json(int v) : kind_(Int), int_(v) {}
    Json(unsigned v) : kind_(Int), int_(v) {}
    Json(long v) : kind_(Int), int_(v) {}
    Json(unsigned long v) : kind_(Int), int_(static_cast<std::int64_t>(v)) {}
    Json(long long v) : kind_(Int), int_(v) {}
    Json(unsigned long long v) : kind_(Int), int_(static_cast<std::int64_t>(v)) {}
    Json(double v) : kind_(Real), real_(v) {}
    Json(const char* s) : kind_(String), string_(s) {}
    Json(std::string s) : kind_(String), string_(std::move(s)) {}

    static Json array() {
        Json j;
        j.kind_ = Array;
        return j;
    }
    static Json object() {
        Json j;
        j.kind_ = Object;
        return j;
    }

    Kind kind() const { return kind_; }
    // Appends to an array.
    Json& push(Json v);
    // Sets a member of an object (replacing one of the same name in place).
    Json& set(const std::string& key, Json v);
    // The member, added as null when missing.
    Json& operator[](const std::string& key);

    // Two-space indented text, one member per line.
    std::string dump(int indent = 0) const;

private:
    Kind kind_ = Null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double real_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

std::string jsonQuote(const std::string& s);

}  // namespace kelmidsim
