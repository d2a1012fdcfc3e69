// What the driver must have delivered (MIM_DATA and MIM_ERROR, in order) for
// a received byte stream that is known only in part.  The stream is given
// as a sequence of pieces: streams of the hand-written table
// (tests/midiin/short_streams.h), whose events are known, and bytes whose
// events are not (a message that lost bytes on the line, arbitrary bytes).
//
// The known pieces are held to their listed events exactly.  Such a piece
// must begin afresh (parser_test::BeginsAfresh): then whatever came before
// can add no more than the error for a message it left unfinished, ahead of
// the piece's own events, and the table promises that nothing of the piece
// is still pending after its last byte.
//
// The bytes between two known pieces are not worked through a parser.  What
// they gave must account for them, by rules of the documented behaviour:
//  - every real-time byte, F4, F5 and F6 comes out once as MIM_DATA, in the
//    order received, and every F7 outside system exclusive as MIM_ERROR;
//  - every data byte outside system exclusive (which runs from an F0 to the
//    next status byte) is carried once, in order, by a message or an error;
//  - a status byte 80..EF heads one or more events (running status), F1..F3
//    exactly one, and no event is headed by a status byte that did not
//    arrive there, except the running status in force before them, and that
//    only for a message their data bytes began;
//  - every event has the form of what it reports: a whole message, or a
//    message cut short, a lone data byte, an F7.
// So nothing is invented, lost, doubled or moved across a known piece, and a
// byte lost on the line is never reported; which of the errors and messages
// those bytes allow they gave is not pinned down.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/midiin/short_streams.h"

namespace reliability {

using parser_test::Short;
using parser_test::ShortStream;

struct Piece {
    std::vector<BYTE> bytes;
    const ShortStream* known = nullptr;  // its events are known->out

    static Piece Known(const ShortStream& s) { return Piece{s.in, &s}; }
    static Piece Unknown(std::vector<BYTE> bytes) { return Piece{std::move(bytes), nullptr}; }
};

// The streams of the table that may be put anywhere in a stream.
inline std::vector<const ShortStream*> StreamsThatBeginAfresh() {
    std::vector<const ShortStream*> out;
    for (const ShortStream& s : parser_test::kShortStreams)
        if (parser_test::BeginsAfresh(s)) out.push_back(&s);
    return out;
}

namespace oracle_detail {

inline bool IsChannelStatus(BYTE b) { return b >= 0x80 && b < 0xF0; }

// Bytes in a whole message with this status, the status included.
inline int MessageLength(BYTE status) {
    switch (status >> 4) {
    case 0xC:
    case 0xD: return 2;
    case 0xF: return status == 0xF2 ? 3 : status == 0xF1 || status == 0xF3 ? 2 : 1;
    default: return 3;
    }
}

// A data byte an event carries.  An error's packed form cannot tell a first
// data byte 00 from an empty place: such a byte may or may not be there.
struct Token {
    BYTE value;
    bool maybeAbsent;
};

struct Form {
    enum Kind { kRealTime, kSingle, kStrayF7, kStrayData, kHeaded } kind;
    BYTE status;  // the byte itself for all but kStrayData
    std::vector<Token> data;
};

// What the event reports; false, with `why`, when it has no documented form.
inline bool ReadForm(const Short& e, Form* f, std::string* why) {
    const BYTE b0 = (BYTE)e.param1, b1 = (BYTE)(e.param1 >> 8), b2 = (BYTE)(e.param1 >> 16);
    const BYTE b3 = (BYTE)(e.param1 >> 24);
    f->data.clear();
    f->status = b0;
    if (b3 != 0) {
        *why = "the packed message's top byte is not 0";
        return false;
    }
    auto onlyLowByte = [&]() {
        if (b1 == 0 && b2 == 0) return true;
        *why = "a one-byte event with more bytes";
        return false;
    };
    if (e.message == MIM_DATA) {
        if (b0 >= 0xF8 || (b0 >= 0xF4 && b0 <= 0xF6)) {
            f->kind = b0 >= 0xF8 ? Form::kRealTime : Form::kSingle;
            return onlyLowByte();
        }
        if (b0 < 0x80 || b0 == 0xF0 || b0 == 0xF7) {
            *why = "MIM_DATA that is no message";
            return false;
        }
        f->kind = Form::kHeaded;
        const int length = MessageLength(b0);
        const BYTE bytes[2] = {b1, b2};
        for (int i = 0; i < 2; i++) {
            if (i < length - 1) {
                if (bytes[i] >= 0x80) {
                    *why = "a data byte with the top bit set";
                    return false;
                }
                f->data.push_back({bytes[i], false});
            } else if (bytes[i] != 0) {
                *why = "more data bytes than the message has";
                return false;
            }
        }
        return true;
    }
    if (e.message != MIM_ERROR) {
        *why = "neither MIM_DATA nor MIM_ERROR";
        return false;
    }
    if (b0 < 0x80) {
        f->kind = Form::kStrayData;
        f->data.push_back({b0, false});
        return onlyLowByte();
    }
    if (b0 == 0xF7) {
        f->kind = Form::kStrayF7;
        return onlyLowByte();
    }
    if (b0 >= 0xF4 || b0 == 0xF0) {
        *why = "MIM_ERROR for a byte that is complete by itself or never reported";
        return false;
    }
    f->kind = Form::kHeaded;
    if (b2 != 0 || (MessageLength(b0) == 2 && b1 != 0)) {
        *why = "MIM_ERROR holding a whole message";
        return false;
    }
    if (MessageLength(b0) == 3) {
        if (b1 >= 0x80) {
            *why = "a data byte with the top bit set";
            return false;
        }
        f->data.push_back({b1, b1 == 0});
    }
    return true;
}

// What arrived between two known pieces, by what it must give.
struct Stretch {
    std::vector<BYTE> realTime, singles;  // F8..FF; F4, F5, F6
    std::size_t strayF7 = 0;
    std::vector<BYTE> data;                // outside system exclusive
    std::map<BYTE, std::size_t> statuses;  // 80..EF, F1..F3 outside system exclusive
    BYTE runningStatus = 0;                // in force before the stretch
};

// The events given so far for one stretch, checked as they are added.
class Account {
public:
    explicit Account(const Stretch& s) : s_(s) {}

    // False when the event cannot belong to the stretch, whatever follows.
    bool add(const Form& f) {
        switch (f.kind) {
        case Form::kRealTime: return next(s_.realTime, realTime_, f.status);
        case Form::kSingle: return next(s_.singles, singles_, f.status);
        case Form::kStrayF7: return ++strayF7_ <= s_.strayF7;
        case Form::kStrayData: return carry(f.data, false);
        case Form::kHeaded: {
            auto arrived = s_.statuses.find(f.status);
            if (arrived == s_.statuses.end()) {
                // Only running status can head it, and only a message that
                // data bytes began: the data byte that may be absent is there.
                return f.status == s_.runningStatus && carry(f.data, true);
            }
            std::size_t n = ++headed_[f.status];
            if (!IsChannelStatus(f.status) && n > arrived->second) return false;
            return carry(f.data, false);
        }
        }
        return false;
    }

    bool complete() const {
        if (realTime_ != s_.realTime.size() || singles_ != s_.singles.size() ||
            strayF7_ != s_.strayF7)
            return false;
        if (std::find(carried_.begin(), carried_.end(), s_.data.size()) == carried_.end())
            return false;
        for (const auto& [status, arrived] : s_.statuses) {
            auto it = headed_.find(status);
            std::size_t n = it == headed_.end() ? 0 : it->second;
            if (IsChannelStatus(status) ? n < arrived : n != arrived) return false;
        }
        return true;
    }

private:
    const Stretch& s_;
    std::size_t realTime_ = 0, singles_ = 0, strayF7_ = 0;
    // How many of the stretch's data bytes the events so far may have
    // carried (more than one count where a 00 may or may not be there).
    std::vector<std::size_t> carried_{0};
    std::map<BYTE, std::size_t> headed_;

    static bool next(const std::vector<BYTE>& want, std::size_t& i, BYTE b) {
        if (i == want.size() || want[i] != b) return false;
        i++;
        return true;
    }

    bool carry(const std::vector<Token>& tokens, bool allThere) {
        if (allThere && tokens.empty()) return false;
        for (const Token& t : tokens) {
            std::vector<std::size_t> after;
            for (std::size_t n : carried_) {
                if (t.maybeAbsent && !allThere) after.push_back(n);
                if (n < s_.data.size() && s_.data[n] == t.value) after.push_back(n + 1);
            }
            std::sort(after.begin(), after.end());
            after.erase(std::unique(after.begin(), after.end()), after.end());
            carried_ = std::move(after);
            if (carried_.empty()) return false;
        }
        return true;
    }
};

inline std::string Show(const std::vector<Short>& events, std::size_t from, std::size_t count) {
    if (from >= events.size()) return "(nothing)";
    std::ostringstream os;
    std::size_t end = std::min(events.size(), from + count);
    for (std::size_t i = from; i < end; i++)
        os << (i == from ? "" : ", ") << "#" << i << " " << events[i];
    if (end < events.size()) os << ", ...";
    return os.str();
}

}  // namespace oracle_detail

// "" when `got` is what `pieces`, received in that order from an idle
// parser, may give; otherwise what is wrong.  The last piece must be known,
// so that nothing the bytes before it left unfinished is still unreported.
inline std::string CheckDelivered(const std::vector<Piece>& pieces, const std::vector<Short>& got) {
    using namespace oracle_detail;
    std::vector<Form> forms(got.size());
    for (std::size_t i = 0; i < got.size(); i++) {
        std::string why;
        if (!ReadForm(got[i], &forms[i], &why)) {
            std::ostringstream os;
            os << "event #" << i << " " << got[i] << ": " << why;
            return os.str();
        }
    }
    if (pieces.empty() || pieces.back().known == nullptr) return "the last piece must be known";

    // The positions in `got` that the pieces so far may end at.
    std::vector<std::size_t> ends{0};
    bool inSysEx = false;
    BYTE lastStatus = 0;
    Stretch stretch;
    std::size_t stretchFrom = 0;  // its first piece
    bool inStretch = false;

    for (std::size_t p = 0; p < pieces.size(); p++) {
        const Piece& piece = pieces[p];
        if (piece.known == nullptr && !inStretch) {
            stretch = Stretch();
            stretch.runningStatus = IsChannelStatus(lastStatus) ? lastStatus : 0;
            stretchFrom = p;
            inStretch = true;
        }
        if (piece.known != nullptr && !parser_test::BeginsAfresh(*piece.known))
            return std::string("known piece \"") + piece.known->what + "\" does not begin afresh";

        for (BYTE b : piece.bytes) {
            if (b >= 0xF8) {
                if (piece.known == nullptr) stretch.realTime.push_back(b);
                continue;
            }
            bool counts = true;  // gives or helps to give a short event
            if (b >= 0x80) {
                lastStatus = b;
                if (inSysEx) {
                    inSysEx = b == 0xF0;
                    if (b == 0xF7 || b == 0xF0) counts = false;
                } else if (b == 0xF0) {
                    inSysEx = true;
                    counts = false;
                }
            } else if (inSysEx) {
                counts = false;
            }
            if (!counts || piece.known != nullptr) continue;
            if (b < 0x80)
                stretch.data.push_back(b);
            else if (b == 0xF7)
                stretch.strayF7++;
            else if (b >= 0xF4)
                stretch.singles.push_back(b);
            else
                stretch.statuses[b]++;
        }

        const bool stretchEnds =
            inStretch && (p + 1 == pieces.size() || pieces[p + 1].known != nullptr);
        std::vector<std::size_t> next;
        if (piece.known != nullptr) {
            const std::vector<Short>& want = piece.known->out;
            for (std::size_t q : ends)
                if (q + want.size() <= got.size() &&
                    std::equal(want.begin(), want.end(), got.begin() + (std::ptrdiff_t)q))
                    next.push_back(q + want.size());
            if (next.empty()) {
                std::ostringstream os;
                os << "piece " << p << " \"" << piece.known->what << "\" ("
                   << testutil::hex(piece.bytes) << "): its events";
                for (const Short& s : want) os << " " << s;
                os << " do not follow; from there on: " << Show(got, ends.front(), 8);
                return os.str();
            }
        } else if (stretchEnds) {
            for (std::size_t q : ends) {
                Account account(stretch);
                if (account.complete()) next.push_back(q);
                for (std::size_t k = q; k < got.size(); k++) {
                    if (!account.add(forms[k])) break;
                    if (account.complete()) next.push_back(k + 1);
                }
            }
            if (next.empty()) {
                std::vector<BYTE> arrived;
                for (std::size_t i = stretchFrom; i <= p; i++)
                    arrived.insert(arrived.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
                std::ostringstream os;
                os << "piece" << (stretchFrom == p ? " " : "s ") << stretchFrom;
                if (stretchFrom != p) os << ".." << p;
                os << " (" << testutil::hex(arrived)
                   << "): no run of events accounts for them; from there on: "
                   << Show(got, ends.front(), 8);
                return os.str();
            }
            inStretch = false;
        } else {
            continue;  // the stretch goes on
        }
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        ends = std::move(next);
    }
    if (std::find(ends.begin(), ends.end(), got.size()) == ends.end())
        return "events after the last piece: " + Show(got, ends.back(), 8);
    return "";
}

}  // namespace reliability
