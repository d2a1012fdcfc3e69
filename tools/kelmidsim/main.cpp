// kelmidsim: the driver at work on the simulated PC, for people and for
// scripts.  Exit status: 0 the run went through, 1 the simulation or a
// step of the run failed, 2 a bad command line or file.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "platform/host/user_host.h"
#include "sim/machine.h"
#include "sim/smf.h"
#include "tools/kelmidsim/commands.h"
#include "tools/kelmidsim/options.h"
#include "tools/kelmidsim/report.h"
#include "tools/kelmidsim/session.h"

namespace {

void usage(const std::string& message) { std::fprintf(stderr, "kelmidsim: %s (see kelmidsim --help)\n", message.c_str()); }

// A file named on the command line is checked before anything runs, so a
// bad one costs nothing and says what is wrong with it.
void checkFiles(const kelmidsim::Options& o) {
    auto checkSmf = [](const std::string& path, const char* what) {
        sim::Smf smf;
        std::string err;
        std::vector<sim::TimedMidi> timeline;
        if (!sim::readSmfFile(path, smf, err) || !sim::smfTimeline(smf, timeline, err))
            // The reader names the file itself; the timeline does not.
            throw kelmidsim::UsageError(std::string(what) +
                                        (err.rfind(path, 0) == 0 ? err : path + ": " + err));
    };
    if (!o.midiFile.empty()) checkSmf(o.midiFile, "");
    if (!o.sendsFile.empty()) checkSmf(o.sendsFile, "--synth-sends ");
    for (const std::string* p : {&o.tracePath, &o.timelinePath}) {
        if (p->empty()) continue;
        std::ofstream f(*p, std::ios::app);
        if (!f) throw kelmidsim::UsageError("cannot write '" + *p + "'");
    }
}

}  // namespace

int main(int argc, char** argv) {
    kelmidsim::Options opt;
    try {
        opt = kelmidsim::parseOptions(argc, argv);
        if (opt.help) {
            std::fputs(kelmidsim::helpText(opt.command).c_str(), stdout);
            return 0;
        }
        checkFiles(opt);
    } catch (const kelmidsim::UsageError& e) {
        usage(e.what());
        return 2;
    }

    std::unique_ptr<kelmidsim::Session> session;
    try {
        session = std::make_unique<kelmidsim::Session>(opt);
    } catch (const kelmidsim::UsageError& e) {
        usage(e.what());
        return 2;
    } catch (const sim::Fault& f) {
        std::fprintf(stderr, "kelmidsim: the simulation stopped while preparing the run: %s\n", f.message.c_str());
        return 1;
    }
    kelmidsim::Session& s = *session;

    try {
        kelmidsim::runCommand(s);
    } catch (const kelmidsim::UsageError& e) {
        usage(e.what());
        return 2;
    } catch (const sim::Fault& f) {
        s.fail("the simulation stopped at " + kelmidsim::msText(f.at) + ": " + f.message);
    } catch (const host::OperatorError& e) {
        s.fail(std::string("the person at the screen could not go on: ") + e.what());
    } catch (const std::exception& e) {
        s.fail(std::string("the run stopped: ") + e.what());
    }
    s.stopSampling();

    int status = s.failed() ? 1 : 0;
    try {
        std::string err;
        if (!opt.tracePath.empty() && !kelmidsim::writeTrace(s, opt.tracePath, &err)) {
            usage(err);
            return 2;
        }
        if (!opt.timelinePath.empty() && !kelmidsim::writeTimeline(s, opt.timelinePath, &err)) {
            usage(err);
            return 2;
        }
        if (opt.json)
            std::fputs((kelmidsim::reportJson(s).dump() + "\n").c_str(), stdout);
        else
            std::fputs(kelmidsim::reportText(s).c_str(), stdout);
    } catch (const sim::Fault& f) {
        std::fprintf(stderr, "kelmidsim: the report could not be made: %s\n", f.message.c_str());
        return 1;
    }
    if (s.failed()) std::fprintf(stderr, "kelmidsim: %s\n", s.error().c_str());
    return status;
}
