// The resources of a module read from its NE file, as USER takes them
// (win31::compiledResources, win31::setModuleResources): the loader's side,
// so that the simulated Windows itself does not depend on the NE reader.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ne/ne_file.h"
#include "win31/user/user_guest.h"

namespace x86 {

// Every resource of the file, integer names spelled "#12".  The bytes are
// as the resource table gives them, padding to its alignment included
// (dialog templates and DIBs say their own length).
inline std::vector<win31::CompiledResource> compiledResourcesOf(const ne::File& file) {
    std::vector<win31::CompiledResource> out;
    for (const ne::Resource& r : file.resources) {
        win31::CompiledResource c;
        if (r.type.isInteger)
            c.type = r.type.id;
        else
            c.typeName = r.type.name;
        c.name = r.name.isInteger ? "#" + std::to_string(r.name.id) : r.name.name;
        c.data = r.data;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace x86
