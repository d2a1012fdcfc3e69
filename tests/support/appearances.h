// The dialogs and boxes that appeared on the simulated screen, found by
// template name, and their controls by id.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/host/user_host.h"

namespace testutil {

// The nth appearance of `templateName` so far, or null.
inline const host::Appearance* findAppearance(const std::string& templateName, int nth = 0) {
    for (const host::Appearance& a : host::appearances())
        if (a.templateName == templateName && nth-- == 0) return &a;
    return nullptr;
}

// The first appearance of `templateName`; throws (failing the test) when
// it never appeared.
inline const host::Appearance& appearance(const std::string& templateName, const char* what) {
    const host::Appearance* a = findAppearance(templateName);
    if (!a) throw std::runtime_error(std::string(what) + " never appeared");
    return *a;
}

inline const host::ControlSnapshot& control(const host::Appearance& a, int id) {
    for (const host::ControlSnapshot& c : a.controls)
        if (c.id == id) return c;
    throw std::runtime_error("no control " + std::to_string(id));
}

}  // namespace testutil
