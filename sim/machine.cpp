#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "sim/farmem.h"

namespace sim {

namespace {

std::vector<Machine*>& liveMachines() {
    static std::vector<Machine*> machines;
    return machines;
}

}  // namespace

struct Machine::Owned {
    std::unique_ptr<FarMemory> farMemory;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> attachments;
};

Machine::Machine(const MachineProfile& profile) : owned_(new Owned) {
    static std::uint64_t machinesBuilt = 0;
    serial_ = ++machinesBuilt;
    profile_ = profile;
    portAccessCost_ = profile.portAccess;
    owned_->farMemory.reset(new FarMemory(*this));
    farMemory_ = owned_->farMemory.get();
    liveMachines().push_back(this);
    makeCurrent(this);
}

Machine::~Machine() {
    // Newest first: an engine goes before what it was built on.
    std::vector<std::pair<const void*, std::shared_ptr<void>>>& attachments = owned_->attachments;
    while (!attachments.empty()) {
        std::shared_ptr<void> last = std::move(attachments.back().second);
        attachments.pop_back();
        last.reset();
    }
    auto& live = liveMachines();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    makeCurrent(live.empty() ? nullptr : live.back());
}

Machine* Machine::currentMachine_ = nullptr;

void Machine::makeCurrent(Machine* m) {
    currentMachine_ = m;
    current_ = m;
}

void Machine::noCurrentMachine() {
    {
        std::fprintf(stderr, "sim: a platform call was made with no simulated machine alive\n");
        throw Fault{"no simulated machine is alive: construct a sim::Machine (or sim::Pc) first",
                    0};
    }
}

void Machine::attach(const void* key, std::shared_ptr<void> object) {
    for (auto& a : owned_->attachments)
        if (a.first == key) {
            a.second = std::move(object);
            return;
        }
    owned_->attachments.emplace_back(key, std::move(object));
}

void* Machine::attached(const void* key) const {
    for (const auto& a : owned_->attachments)
        if (a.first == key) return a.second.get();
    return nullptr;
}

void Machine::fault(const std::string& message) const {
    std::string trace = backTrace();
    throw Fault{trace.empty() ? message : message + "\n  back trace, innermost first: " + trace,
                now_};
}

}  // namespace sim
