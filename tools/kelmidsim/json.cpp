#include "tools/kelmidsim/json.h"

#include <cmath>
#include <cstdio>

namespace kelmidsim {

Json& Json::push(Json v) {
    kind_ = Array;
    items_.push_back(std::move(v));
    return items_.back();
}

Json& Json::set(const std::string& key, Json v) {
    kind_ = Object;
    for (auto& m : members_)
        if (m.first == key) {
            m.second = std::move(v);
            return m.second;
        }
    members_.emplace_back(key, std::move(v));
    return members_.back().second;
}

Json& Json::operator[](const std::string& key) {
    kind_ = Object;
    for (auto& m : members_)
        if (m.first == key) return m.second;
    members_.emplace_back(key, Json());
    return members_.back().second;
}

std::string jsonQuote(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Windows texts are single bytes; anything outside ASCII is
                // given as its Latin-1 code point so the output stays valid.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                o += buf;
            } else {
                o += static_cast<char>(c);
            }
        }
    }
    return o + "\"";
}

std::string Json::dump(int indent) const {
    std::string pad(static_cast<std::size_t>(indent + 2), ' ');
    std::string end(static_cast<std::size_t>(indent), ' ');
    switch (kind_) {
    case Null: return "null";
    case Bool: return bool_ ? "true" : "false";
    case Int: return std::to_string(int_);
    case Real: {
        if (!std::isfinite(real_)) return "null";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", real_);
        return buf;
    }
    case String: return jsonQuote(string_);
    case Array: {
        if (items_.empty()) return "[]";
        std::string o = "[\n";
        for (std::size_t i = 0; i < items_.size(); ++i)
            o += pad + items_[i].dump(indent + 2) + (i + 1 < items_.size() ? ",\n" : "\n");
        return o + end + "]";
    }
    case Object: {
        if (members_.empty()) return "{}";
        std::string o = "{\n";
        for (std::size_t i = 0; i < members_.size(); ++i)
            o += pad + jsonQuote(members_[i].first) + ": " + members_[i].second.dump(indent + 2) +
                 (i + 1 < members_.size() ? ",\n" : "\n");
        return o + end + "}";
    }
    }
    return "null";
}

}  // namespace kelmidsim
