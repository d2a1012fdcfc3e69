#include "tools/kelmidsim/commands.h"

#include <cstdio>
#include <filesystem>

#include "link/link.h"
#include "platform/farmem.h"
#include "platform/host/windows_env.h"
#include "tools/kelmidsim/demo_song.h"
#include "tools/kelmidsim/input_file.h"

namespace kelmidsim {

namespace {

std::string mmError(UINT r) {
    switch (r) {
    case MMSYSERR_NOERROR: return "MMSYSERR_NOERROR";
    case MMSYSERR_BADDEVICEID: return "MMSYSERR_BADDEVICEID (no such device: the driver is not loaded)";
    case MMSYSERR_NOTENABLED: return "MMSYSERR_NOTENABLED";
    case MMSYSERR_ALLOCATED: return "MMSYSERR_ALLOCATED";
    case MMSYSERR_INVALHANDLE: return "MMSYSERR_INVALHANDLE";
    case MMSYSERR_NODRIVER: return "MMSYSERR_NODRIVER";
    case MMSYSERR_NOTSUPPORTED: return "MMSYSERR_NOTSUPPORTED";
    case MIDIERR_UNPREPARED: return "MIDIERR_UNPREPARED";
    case MIDIERR_STILLPLAYING: return "MIDIERR_STILLPLAYING";
    case MIDIERR_NOTREADY: return "MIDIERR_NOTREADY";
    }
    return std::to_string(r);
}

// ---------------------------------------------------------------- output

struct Output {
    HMIDIOUT h = 0;
    apps::RecordingCallback cb;
};

bool openOutput(Session& s, Output& out) {
    MIDIOUTCAPS caps{};
    UINT n = midiOutGetNumDevs();
    std::string name = "MIDI output device 0";
    if (n > 0 && apps::getOutputCaps(0, &caps) == MMSYSERR_NOERROR) name = "\"" + std::string(caps.szPname) + "\"";
    s.say("A program opens " + name + " (midiOutOpen).");
    std::size_t mark = s.appearanceMark();
    sim::Time from = s.pc().now();
    s.linkWindowBegin();
    UINT r = midiOutOpen(&out.h, 0, out.cb.address(), 0, CALLBACK_FUNCTION);
    s.linkWindowEnd();
    s.drain();
    s.describeLinkWindow(from, s.pc().now());
    s.sayBoxesSince(mark);
    if (r != MMSYSERR_NOERROR) {
        s.detail("midiOutOpen failed: " + mmError(r));
        s.fail("cannot open the MIDI output device: " + mmError(r));
        out.h = 0;
        return false;
    }
    LinkOutcome l = s.linkOutcome();
    if (!l.attempted && l.source == "the retry box")
        // The driver talked on its port, but the synthesizer's cable is
        // plugged in elsewhere (--cable): nothing reached it.
        s.detail("the device is open; nothing reached the synthesizer's cable on COM" + std::to_string(s.cablePort()) +
                 ", and no synthesizer answered.");
    else if (!l.attempted)
        s.detail("the device is open; nothing went over the cable (no usable port).");
    else if (l.result)
        s.detail("the device is open; the link runs at " + rateName(l.speedIndex) +
                 (l.model ? " to a " + modelName(l.model) : "") + ".");
    else
        s.detail("the device is open; no synthesizer acknowledged a rate, the link runs at " +
                 rateName(l.speedIndex) + ".");
    return true;
}

void closeOutput(Session& s, Output& out) {
    if (!out.h) return;
    s.say("The program closes the output device (midiOutClose).");
    UINT r = midiOutClose(out.h);
    if (r != MMSYSERR_NOERROR) s.fail("midiOutClose failed: " + mmError(r));
    out.h = 0;
}

// Plays the file's events with its timing; what went out is kept for the
// comparison with what the synthesizer got.
bool playSmf(Session& s, Output& out, const sim::Smf& smf, const std::string& name) {
    std::vector<sim::TimedMidi> timeline;
    std::string err;
    if (!sim::smfTimeline(smf, timeline, err)) {
        s.fail("cannot play " + name + ": " + err);
        return false;
    }
    PlayStats& p = s.play();
    p.file = name;
    p.fileEvents = timeline.size();
    p.songMs = timeline.empty() ? 0 : double(timeline.back().micros - timeline.front().micros) / 1000.0;
    char head[160];
    std::snprintf(head, sizeof head, "format %u, %zu tracks, %zu events to send, %.3f s long", smf.format,
                  smf.tracks.size(), timeline.size(), p.songMs / 1000.0);
    s.say("The program plays " + name + " (" + head + ").");

    sim::Time start = s.pc().now() + sim::kMillisecond;
    std::size_t firstChar = s.cable().size();
    std::uint64_t first = timeline.empty() ? 0 : timeline.front().micros;
    sim::Time firstHanded = 0, lastHanded = 0;
    s.appSendBegin();
    for (const sim::TimedMidi& ev : timeline) {
        sim::Time at = start + (ev.micros - first) * sim::kMicrosecond;
        if (s.pc().now() < at) s.pc().machine().idleUntil(at);
        if (p.shortMessages + p.longMessages == 0) firstHanded = s.pc().now();
        UINT r;
        if (ev.kind == sim::SmfEventKind::Channel && !ev.bytes.empty() && ev.bytes.size() <= 3) {
            DWORD msg = 0;
            for (std::size_t i = 0; i < ev.bytes.size(); ++i) msg |= DWORD(ev.bytes[i]) << (8 * i);
            r = midiOutShortMsg(out.h, msg);
            ++p.shortMessages;
        } else {
            apps::MidiBuffer buf = apps::allocMidiBuffer(ev.bytes);
            r = midiOutPrepareHeader(out.h, buf.header, MIDIHDR_SIZE);
            if (r == MMSYSERR_NOERROR) r = midiOutLongMsg(out.h, buf.header, MIDIHDR_SIZE);
            if (r == MMSYSERR_NOERROR && !(apps::headerFlags(buf.header) & MHDR_DONE))
                s.fail("midiOutLongMsg returned without marking the header done");
            midiOutUnprepareHeader(out.h, buf.header, MIDIHDR_SIZE);
            apps::freeMidiBuffer(&buf);
            ++p.longMessages;
        }
        lastHanded = s.pc().now();
        if (r != MMSYSERR_NOERROR) {
            s.fail("sending " + shortHex(ev.bytes) + " failed: " + mmError(r));
            break;
        }
        s.appSent(ev.bytes);
        p.messageBytes += ev.bytes.size();
    }
    s.appSendEnd();
    for (std::size_t i = firstChar; i < s.cable().size(); ++i)
        if (s.cable()[i].fromSide == 0) ++p.cableBytes;
    p.playedMs = double(lastHanded - firstHanded) / double(sim::kMillisecond);
    p.done = true;
    std::string why;
    p.matches = s.matchesSent(&why);
    p.mismatch = why;
    s.detail(std::to_string(p.shortMessages) + " short and " + std::to_string(p.longMessages) +
             " long messages in " + msText(lastHanded - firstHanded) + " of virtual time; " +
             std::to_string(p.cableBytes) + " characters on the cable for " + std::to_string(p.messageBytes) +
             " bytes of messages (running status saved " + std::to_string(p.messageBytes - std::min(p.messageBytes, p.cableBytes)) +
             ").");
    s.detail(p.matches ? "the synthesizer received exactly the file's events."
                       : "the synthesizer did NOT receive the file's events: " + why);
    return true;
}

// ----------------------------------------------------------------- input

struct Input {
    HMIDIIN h = 0;
    apps::RecordingCallback cb;
    std::vector<apps::MidiBuffer> buffers;
};

bool openInput(Session& s, Input& in) {
    s.say("A program opens the MIDI input device (midiInOpen) with " + std::to_string(s.options().bufferCount) +
          " buffers of " + std::to_string(s.options().bufferSize) + " bytes.");
    in.cb.onEvent = [&s, &in](const apps::CallbackEvent& e) {
        if (e.message == MIM_OPEN || e.message == MIM_CLOSE) return;
        InputRecord r;
        r.message = e.message;
        r.param1 = e.dwParam1;
        r.param2 = e.dwParam2;
        r.at = e.atNs;
        if (e.message == MIM_LONGDATA || e.message == MIM_LONGERROR) {
            r.bytesRecorded = apps::bytesRecorded(e.dwParam1);
            for (const apps::MidiBuffer& b : in.buffers)
                if (b.header == e.dwParam1) r.data = apps::bufferBytes(b, std::min<DWORD>(r.bytesRecorded, b.size));
        }
        s.input().push_back(r);
    };
    std::size_t mark = s.appearanceMark();
    sim::Time from = s.pc().now();
    s.linkWindowBegin();
    UINT r = midiInOpen(&in.h, 0, in.cb.address(), 0, CALLBACK_FUNCTION);
    s.linkWindowEnd();
    s.drain();
    s.describeLinkWindow(from, s.pc().now());
    s.sayBoxesSince(mark);
    if (r != MMSYSERR_NOERROR) {
        s.fail("cannot open the MIDI input device: " + mmError(r));
        in.h = 0;
        return false;
    }
    for (int i = 0; i < s.options().bufferCount; ++i) {
        apps::MidiBuffer b = apps::allocMidiBuffer(DWORD(s.options().bufferSize));
        in.buffers.push_back(b);
        UINT pr = midiInPrepareHeader(in.h, b.header, MIDIHDR_SIZE);
        if (pr == MMSYSERR_NOERROR) pr = midiInAddBuffer(in.h, b.header, MIDIHDR_SIZE);
        if (pr != MMSYSERR_NOERROR) {
            s.fail("midiInAddBuffer failed: " + mmError(pr));
            return false;
        }
    }
    UINT sr = midiInStart(in.h);
    if (sr != MMSYSERR_NOERROR) {
        s.fail("midiInStart failed: " + mmError(sr));
        return false;
    }
    s.detail("the device is open and started (midiInStart).");
    return true;
}

// The synthesizer's default part: a short phrase with running status and a
// dump in its maker's format.
void sendDefaultPhrase(Session& s, sim::Time at) {
    std::vector<sim::Synth::Timed> script;
    const int keys[] = {60, 64, 67, 72, 67, 64, 60};
    sim::Time t = 0;
    for (int k : keys) {
        script.push_back({t, sim::midi::noteOn(0, k, 90)});
        script.push_back({t + 90 * sim::kMillisecond, sim::midi::noteOn(0, k, 0)});
        t += 120 * sim::kMillisecond;
    }
    script.push_back({t, sim::midi::controlChange(0, 64, 127)});
    script.push_back({t + 60 * sim::kMillisecond, sim::midi::controlChange(0, 64, 0)});
    sim::Bytes dump = {MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x20, 0x00};
    for (int i = 0; i < 400; ++i) dump.push_back(std::uint8_t((i * 7 + 3) & 0x7F));
    script.push_back({t + 200 * sim::kMillisecond, sim::midi::sysex(dump)});
    s.synth()->sendScript(at, script, true);
    s.detail("the synthesizer sends a phrase of " + std::to_string(2 * sizeof keys / sizeof keys[0] + 2) +
             " messages and a " + std::to_string(dump.size() + 2) + "-byte system-exclusive dump.");
}

void receive(Session& s, Input& in) {
    s.say("The synthesizer sends to the PC.");
    sim::Time at = s.pc().now() + 20 * sim::kMillisecond;
    const Options& o = s.options();
    if (!s.synth()) {
        s.detail("no synthesizer is attached: nothing is sent.");
    } else if (!o.sendsFile.empty()) {
        sim::Smf smf;
        std::string err;
        if (!sim::readSmf(o.sendsData, smf, err) || !s.synth()->sendSmf(at, smf, err, true)) {
            s.fail("--synth-sends " + inputName(o.sendsFile) + ": " + err);
            return;
        }
        s.detail("the synthesizer plays " + inputName(o.sendsFile) + " to the PC.");
    } else if (o.sendsGiven) {
        s.synth()->sendAt(at, o.sendsHex);
        s.detail("the synthesizer sends " + shortHex(o.sendsHex) + ".");
    } else {
        sendDefaultPhrase(s, at);
    }
    sim::Time end = s.synth() ? s.synth()->sendIdleAt() + 50 * sim::kMillisecond : at;
    std::size_t before = s.input().size();
    // When the synthesizer will be done changes only when it queues more
    // (an answer of its own) or changes rate: ask it again only then, not
    // every millisecond of a long dump.
    std::uint64_t askedWithBytes = 0;
    int askedAtRate = -1;
    // The program hands back every buffer the driver returns, as a recording
    // program's message loop does, so a long dump fills as many as it needs.
    while (s.pc().now() < end) {
        s.pc().advance(sim::kMillisecond);
        for (const apps::MidiBuffer& b : in.buffers) {
            DWORD f = apps::headerFlags(b.header);
            if ((f & MHDR_DONE) && !(f & MHDR_INQUEUE)) {
                UINT r = midiInAddBuffer(in.h, b.header, MIDIHDR_SIZE);
                if (r != MMSYSERR_NOERROR) s.fail("midiInAddBuffer failed: " + mmError(r));
            }
        }
        if (s.synth() && s.synth()->queuedBytes() > 0) {
            const std::uint64_t bytes = s.synth()->counters().sent + s.synth()->queuedBytes();
            if (bytes != askedWithBytes || s.synth()->rate() != askedAtRate) {
                end = std::max(end, s.synth()->sendIdleAt() + 50 * sim::kMillisecond);
                askedWithBytes = bytes;
                askedAtRate = s.synth()->rate();
            }
        }
    }
    std::size_t data = 0, errors = 0, longs = 0, bytes = 0;
    for (std::size_t i = before; i < s.input().size(); ++i) {
        const InputRecord& r = s.input()[i];
        if (r.message == MIM_DATA) ++data;
        if (r.message == MIM_ERROR) ++errors;
        if (r.message == MIM_LONGDATA || r.message == MIM_LONGERROR) ++longs, bytes += r.bytesRecorded;
    }
    s.detail("the program received " + std::to_string(data) + " MIM_DATA, " + std::to_string(errors) +
             " MIM_ERROR and " + std::to_string(longs) + " long-data notifications with " + std::to_string(bytes) +
             " system-exclusive bytes.");
}

void closeInput(Session& s, Input& in) {
    if (!in.h) return;
    s.say("The program stops input (midiInStop, midiInReset) and closes the device (midiInClose).");
    midiInStop(in.h);
    midiInReset(in.h);
    for (apps::MidiBuffer& b : in.buffers) midiInUnprepareHeader(in.h, b.header, MIDIHDR_SIZE);
    UINT r = midiInClose(in.h);
    if (r != MMSYSERR_NOERROR) s.fail("midiInClose failed: " + mmError(r));
    in.h = 0;
    in.cb.onEvent = nullptr;
    for (apps::MidiBuffer& b : in.buffers) apps::freeMidiBuffer(&b);
    in.buffers.clear();
}

// Why the applet's open of the driver failed, from the calls it made since
// `callMark` (the size of the call record before the applet ran).
std::string notOpenedReason(Session& s, const apps::AppletResult& r, std::size_t callMark) {
    if (s.options().command == Command::Install && r.alias.empty())
        return "[drivers] of SYSTEM.INI has no free MIDI alias (midi, midi1 ... midi9 are all taken)";
    const std::vector<apps::DriverCall>& calls = s.manager().calls();
    for (std::size_t i = std::min(callMark, calls.size()); i < calls.size(); ++i) {
        const apps::DriverCall& c = calls[i];
        if (c.entry == apps::DriverCall::LibMain && c.result == 0)
            return "its library entry refused to start (it answered 0)";
        if (c.entry == apps::DriverCall::DriverProc && c.c == DRV_LOAD && c.result == 0)
            return "the driver refused to load (DRV_LOAD answered 0)";
        if (c.entry == apps::DriverCall::DriverProc && c.c == DRV_OPEN && c.result == 0)
            return "the driver refused the open (DRV_OPEN answered 0)";
    }
    return "the applet could not open the driver";
}

// The driver ignores the results of the setup dialog's writes; a setting the
// user chose that never reached SYSTEM.INI is a failed run all the same.
void checkSettingsSaved(Session& s, std::size_t failureMark) {
    const std::vector<host::ProfileWriteFailure>& all = host::profileWriteFailures();
    std::string keys;
    for (std::size_t i = failureMark; i < all.size(); ++i)
        keys += (keys.empty() ? "" : ", ") + (all[i].key.empty() ? "[" + all[i].section + "]" : all[i].key);
    if (keys.empty()) return;
    SetupRecord& su = s.setupRecord();
    su.saved = false;
    // Nothing a restart could bring in was written.
    su.restartNeeded = false;
    s.detail("SYSTEM.INI could not be written: " + keys + " not saved.");
    s.fail("the settings were not saved: SYSTEM.INI in " + s.windowsDir() + " could not be written (" + keys + ")");
}

bool requireInstalled(Session& s) {
    if (s.driverListed()) return true;
    s.fail("kelmid.drv is not installed in " + s.windowsDir() +
           " (no entry under [drivers] of SYSTEM.INI); run 'kelmidsim install' first");
    return false;
}

void finishWithShutdown(Session& s) { s.shutdown(); }

// ---------------------------------------------------------------- commands

void demo(Session& s) {
    if (s.driverListed()) {
        s.say("kelmid.drv is already installed in this Windows directory; the demo uses it as it is.");
    } else {
        std::size_t failureMark = host::profileWriteFailures().size();
        apps::AppletResult r = s.runApplet(Command::Install);
        checkSettingsSaved(s, failureMark);
        if (!r.opened || s.failed() || !s.driverListed()) {
            s.fail("the driver could not be installed");
            return;
        }
        if (r.restartNeeded) s.restartWindows();
    }
    if (!s.boot()) {
        s.fail("the driver is not loaded");
        return;
    }
    Output out;
    if (!openOutput(s, out)) {
        finishWithShutdown(s);
        return;
    }
    std::string song = (std::filesystem::path(s.windowsDir()) / "DEMO.MID").string();
    std::string err;
    sim::Smf smf;
    if (!sim::writeSmfFile(song, demoSong(), err) || !sim::readSmfFile(song, smf, err)) {
        s.fail("the demo song: " + err);
    } else {
        playSmf(s, out, smf, "DEMO.MID");
    }
    Input in;
    if (openInput(s, in)) receive(s, in);
    closeInput(s, in);
    closeOutput(s, out);
    finishWithShutdown(s);
}

// The applet's "Unlisted or Updated Driver": the disk's entry is picked from
// its list and the driver file copied into the SYSTEM directory before the
// applet loads it.
static void copyFromDriverDisk(Session& s) {
    const Options& o = s.options();
    s.say("Control Panel, Drivers, Add..., \"Unlisted or Updated Driver\": " + o.infFile + " (\"" +
          o.infDiskTitle + "\") offers \"" + o.infDescription + "\".");
    std::filesystem::path system = std::filesystem::path(s.windowsDir()) / "SYSTEM";
    std::error_code ec;
    std::filesystem::create_directories(system, ec);
    std::filesystem::copy_file(o.infDriverPath, system / "kelmid.drv",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        s.fail("could not copy " + o.infDriverPath + " into " + system.string() + ": " + ec.message());
        return;
    }
    s.detail("copied " + o.infDriverPath + " to " + (system / "kelmid.drv").string());
}

void install(Session& s) {
    if (!s.options().infFile.empty()) {
        copyFromDriverDisk(s);
        if (s.failed()) return;
    }
    if (s.driverListed()) s.say("kelmid.drv is already listed under [drivers]; the applet installs it again.");
    std::size_t callMark = s.manager().calls().size();
    std::size_t failureMark = host::profileWriteFailures().size();
    apps::AppletResult r = s.runApplet(Command::Install);
    // A SYSTEM.INI that cannot be written leaves the driver uninstalled;
    // that is a failed run, not a quiet success.
    if (!s.failed() && !r.opened)
        s.fail("kelmid.drv was not installed in " + s.windowsDir() + ": " + notOpenedReason(s, r, callMark) +
               ", so DRV_INSTALL was never sent");
    if (!s.failed() && !s.driverListed())
        s.fail("kelmid.drv was not installed in " + s.windowsDir() + " (DRV_INSTALL answered " +
               std::to_string(r.install) + "; [drivers] of SYSTEM.INI does not list it)");
    checkSettingsSaved(s, failureMark);
}

void setup(Session& s) {
    if (!requireInstalled(s)) return;
    s.boot();  // the Control Panel runs in a running Windows
    std::size_t callMark = s.manager().calls().size();
    std::size_t failureMark = host::profileWriteFailures().size();
    apps::AppletResult r = s.runApplet(Command::Setup);
    if (!r.opened)
        s.fail("the Drivers applet's Setup... could not open kelmid.drv: " + notOpenedReason(s, r, callMark) +
               ", so the setup dialog never ran");
    checkSettingsSaved(s, failureMark);
    finishWithShutdown(s);
}

void remove(Session& s) {
    if (!requireInstalled(s)) return;
    s.boot();
    std::size_t callMark = s.manager().calls().size();
    apps::AppletResult r = s.runApplet(Command::Remove);
    if (!r.opened)
        s.fail("kelmid.drv was not removed: " + notOpenedReason(s, r, callMark) + ", so DRV_REMOVE was never sent");
    else if (r.remove == DRVCNF_CANCEL)
        s.fail("kelmid.drv was not removed: DRV_REMOVE answered 0 (SYSTEM.INI in " + s.windowsDir() +
               " could not be written); [kelmid.drv] and [drivers] stay as they were");
    else if (s.driverListed())
        s.fail("kelmid.drv was not removed: [drivers] of SYSTEM.INI in " + s.windowsDir() +
               " could not be written and still lists it");
    finishWithShutdown(s);
}

void connect(Session& s) {
    if (!requireInstalled(s)) return;
    if (!s.boot()) {
        s.fail("the driver is not loaded");
        return;
    }
    Output out;
    if (openOutput(s, out)) closeOutput(s, out);
    finishWithShutdown(s);
}

void play(Session& s) {
    sim::Smf smf;
    std::string err;
    const std::string name = inputName(s.options().midiFile);
    if (!sim::readSmf(s.options().midiData, smf, err)) throw UsageError(name + ": " + err);
    std::vector<sim::TimedMidi> timeline;
    if (!sim::smfTimeline(smf, timeline, err)) throw UsageError(name + ": " + err);
    if (!requireInstalled(s)) return;
    if (!s.boot()) {
        s.fail("the driver is not loaded");
        return;
    }
    Output out;
    if (openOutput(s, out)) {
        const std::string& path = s.options().midiFile;
        playSmf(s, out, smf, path == "-" ? name : std::filesystem::path(path).filename().string());
        closeOutput(s, out);
    }
    finishWithShutdown(s);
}

void record(Session& s) {
    if (!requireInstalled(s)) return;
    if (!s.boot()) {
        s.fail("the driver is not loaded");
        return;
    }
    Input in;
    if (openInput(s, in)) receive(s, in);
    closeInput(s, in);
    finishWithShutdown(s);
}

}  // namespace

void runCommand(Session& s) {
    switch (s.options().command) {
    case Command::Demo: demo(s); break;
    case Command::Install: install(s); break;
    case Command::Setup: setup(s); break;
    case Command::Remove: remove(s); break;
    case Command::Connect: connect(s); break;
    case Command::Play: play(s); break;
    case Command::Record: record(s); break;
    case Command::None: break;
    }
}

}  // namespace kelmidsim
