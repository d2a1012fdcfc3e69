// The dialogs and boxes that appeared on the simulated screen, found by
// template name, and their controls by id.
#pragma once

#include <stdexcept>
#include <string>

#include "win31/user/user_host.h"

namespace testutil {

// The nth appearance of `templateName` so far, or null.
inline const win31::Appearance* findAppearance(const std::string& templateName, int nth = 0) {
    for (const win31::Appearance& a : win31::appearances())
        if (a.templateName == templateName && nth-- == 0) return &a;
    return nullptr;
}

// The first appearance of `templateName`; throws (failing the test) when
// it never appeared.
inline const win31::Appearance& appearance(const std::string& templateName, const char* what) {
    const win31::Appearance* a = findAppearance(templateName);
    if (!a) throw std::runtime_error(std::string(what) + " never appeared");
    return *a;
}

inline const win31::ControlSnapshot& control(const win31::Appearance& a, int id) {
    for (const win31::ControlSnapshot& c : a.controls)
        if (c.id == id) return c;
    throw std::runtime_error("no control " + std::to_string(id));
}

}  // namespace testutil
