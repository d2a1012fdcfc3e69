// The check the noise and fuzz tests hold the driver's input to: what it
// must accept, worked out by hand from the documented behaviour, and the
// faults it must not let through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/reliability/input_oracle.h"

namespace {

using parser_test::D;
using parser_test::E;
using parser_test::PackShort;
using parser_test::Short;
using parser_test::ShortStream;
using reliability::CheckDelivered;
using reliability::Piece;

// Finds a stream of the table by its exact description. The result refers to the table's own
// entry, and that matters because Piece::Known keeps a pointer to what it is given, which must
// outlive the call to CheckDelivered.
const ShortStream& Stream(const char* what) {
    for (const ShortStream& s : parser_test::kShortStreams)
        if (std::strcmp(s.what, what) == 0) return s;
    // Not fatal: a mistyped description fails the test, but the function still has to return a
    // valid reference, so it falls back to the first entry. Results of the cases after such a
    // failure mean nothing.
    ADD_FAILURE() << "no stream \"" << what << "\" in the table";
    return parser_test::kShortStreams[0];
}

// Flattens the events of successive pieces into the single ordered list that CheckDelivered takes.
// An empty part adds nothing, as for a piece that gave no events.
std::vector<Short> Join(std::initializer_list<std::vector<Short>> parts) {
    std::vector<Short> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One delivery to judge: the pieces in the order received, starting from an idle parser, and the
// events claimed for them. The same form serves both tests, and only the expected verdict differs.
struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<Short> got;
};

TEST(InputOracle, AcceptsWhatTheBytesGive) {
    // 90 3C 40 3E 40: running status 90 is in force after it.
    const ShortStream& note = Stream("note with running status");
    // Starts with a status byte, so as a closing piece it also ends a message the unknown bytes
    // left unfinished.
    const ShortStream& bare = Stream("bare status interrupted");           // B0 F3 01
    const ShortStream& position = Stream("song position");                 // F2 01 02
    const ShortStream& tune = Stream("tune request ends running status");  // 90 3C 40 F6 3C
    // Worked example, 3C F8 F6 11 after the note: F8 comes out at once, F6 cuts short the 3C begun
    // under running status 90 and cancels that status, so 11 is stray. The checker expects
    // real-time F8, single F6 and data 3C 11; the error 90 3C carries the first data byte and the
    // stray 11 the second, so all is accounted for. In the two E0 cases the same error must fit
    // both one data byte 00 and none, which is why the checker keeps several possible counts.
    const Case cases[] = {
        {"streams of the table back to back",
         {Piece::Known(note), Piece::Known(tune), Piece::Known(bare)},
         Join({note.out, tune.out, bare.out})},
        {"a note under running status cut short by the next stream",
         {Piece::Known(note), Piece::Unknown({0x3C}), Piece::Known(bare)},
         Join({note.out, {{E, PackShort(0x90, 0x3C)}}, bare.out})},
        {"a clock, a tune request and a stray data byte between streams",
         {Piece::Known(note), Piece::Unknown({0x3C, 0xF8, 0xF6, 0x11}), Piece::Known(position)},
         Join({note.out,
               {{D, 0xF8}, {E, PackShort(0x90, 0x3C)}, {D, 0xF6}, {E, 0x11}},
               position.out})},
        {"a first data byte 00 cut short, which the error cannot show",
         {Piece::Known(note), Piece::Unknown({0xE0, 0x00}), Piece::Known(position)},
         Join({note.out, {{E, PackShort(0xE0)}}, position.out})},
        {"a bare status cut short, which gives the same error",
         {Piece::Known(note), Piece::Unknown({0xE0}), Piece::Known(position)},
         Join({note.out, {{E, PackShort(0xE0)}}, position.out})},
        {"a dump cut short gives nothing",
         {Piece::Known(note), Piece::Unknown({0xF0, 0x11, 0x22}), Piece::Known(position)},
         Join({note.out, position.out})},
        {"data bytes completed by the running status of the stream before",
         {Piece::Known(note), Piece::Unknown({0x30, 0x31}), Piece::Known(position)},
         Join({note.out, {{D, PackShort(0x90, 0x30, 0x31)}}, position.out})},
        {"unknown bytes first",
         {Piece::Unknown({0x11, 0x90}), Piece::Known(position)},
         Join({{{E, 0x11}, {E, PackShort(0x90)}}, position.out})},
        {"a stream that lost every byte",
         {Piece::Known(note), Piece::Unknown({}), Piece::Known(bare)},
         Join({note.out, bare.out})},
    };
    // Comparing with the empty string makes a failure print the checker's own explanation beside
    // the case's name.
    for (const Case& c : cases) EXPECT_EQ(CheckDelivered(c.pieces, c.got), "") << c.what;

    // With no unknown bytes in between, each stream's events must start exactly where the previous
    // ones end, and the last must end at the end of the list. An empty selection would fail too,
    // since CheckDelivered refuses an empty list of pieces.
    std::vector<Piece> all;
    std::vector<Short> got;
    for (const ShortStream* s : reliability::StreamsThatBeginAfresh()) {
        all.push_back(Piece::Known(*s));
        got.insert(got.end(), s->out.begin(), s->out.end());
    }
    EXPECT_EQ(CheckDelivered(all, got), "") << "every stream that begins afresh, in a row";
}

// Each case is a delivery with one thing wrong, or a use that breaks a precondition of
// CheckDelivered.
TEST(InputOracle, RefusesWhatTheBytesDoNotGive) {
    const ShortStream& note = Stream("note with running status");
    const ShortStream& bare = Stream("bare status interrupted");
    const ShortStream& position = Stream("song position");
    // The correct events for the unknown bytes below. The case with the doubled clock puts one
    // more F8 ahead of them.
    const std::vector<Short> clockTuneStray = {
        {D, 0xF8}, {E, PackShort(0x90, 0x3C)}, {D, 0xF6}, {E, 0x11}};
    const std::vector<Piece> withClockTuneStray = {
        Piece::Known(note), Piece::Unknown({0x3C, 0xF8, 0xF6, 0x11}), Piece::Known(position)};
    // Refusal comes at different stages. An error holding 90 3C 40 has no valid form and fails
    // before any matching. After 90 40 arrived, a message 90 3C 40 fails because its 3C is not the
    // next data byte, 40. For F1 05 the first event already accounts for both bytes; the second F1
    // exceeds the one that arrived, so it is left standing where the song position should begin.
    const Case cases[] = {
        {"an event of a stream missing",
         {Piece::Known(note), Piece::Known(bare)},
         Join({{note.out[0]}, bare.out})},
        {"a data byte of a stream changed",
         {Piece::Known(note)},
         {note.out[0], {D, PackShort(0x90, 0x3E, 0x41)}}},
        {"an event between two streams that arrived whole",
         {Piece::Known(note), Piece::Known(bare)},
         Join({note.out, {{D, 0xF8}}, bare.out})},
        {"two events of a stream swapped", {Piece::Known(bare)}, {bare.out[1], bare.out[0]}},
        {"a data byte that arrived never reported", withClockTuneStray,
         Join({note.out, {{D, 0xF8}, {E, PackShort(0x90, 0x3C)}, {D, 0xF6}}, position.out})},
        {"a real-time byte reported twice", withClockTuneStray,
         Join({note.out, {{D, 0xF8}}, clockTuneStray, position.out})},
        {"a real-time byte lost", withClockTuneStray,
         Join({note.out, {{E, PackShort(0x90, 0x3C)}, {D, 0xF6}, {E, 0x11}}, position.out})},
        {"a tune request lost", withClockTuneStray,
         Join({note.out, {{D, 0xF8}, {E, PackShort(0x90, 0x3C)}, {E, 0x11}}, position.out})},
        // 90 3C 40 with the 3C hit on the line: only 90 40 arrived.
        {"a byte hit on the line delivered after all",
         {Piece::Known(note), Piece::Unknown({0x90, 0x40}), Piece::Known(position)},
         Join({note.out, {{D, PackShort(0x90, 0x3C, 0x40)}}, position.out})},
        {"a message headed by a status byte that never arrived",
         {Piece::Known(note), Piece::Unknown({0x30, 0x31}), Piece::Known(position)},
         Join({note.out, {{D, PackShort(0x80, 0x30, 0x31)}}, position.out})},
        {"running status alone reported as an error",
         {Piece::Known(note), Piece::Unknown({}), Piece::Known(position)},
         Join({note.out, {{E, PackShort(0x90)}}, position.out})},
        {"an error holding a whole message",
         {Piece::Known(note), Piece::Unknown({0x3C, 0x40}), Piece::Known(position)},
         Join({note.out, {{E, PackShort(0x90, 0x3C, 0x40)}}, position.out})},
        {"a system common message reported twice",
         {Piece::Known(note), Piece::Unknown({0xF1, 0x05}), Piece::Known(position)},
         Join({note.out, {{D, PackShort(0xF1, 0x05)}, {E, PackShort(0xF1)}}, position.out})},
        {"an F7 outside system exclusive not reported",
         {Piece::Known(note), Piece::Unknown({0xF7}), Piece::Known(position)},
         Join({note.out, position.out})},
        {"the F7 that closes a dump reported",
         {Piece::Known(note), Piece::Unknown({0xF0, 0x01, 0xF7}), Piece::Known(position)},
         Join({note.out, {{E, 0xF7}}, position.out})},
        {"a data byte of a dump reported",
         {Piece::Known(note), Piece::Unknown({0xF0, 0x01, 0xF7}), Piece::Known(position)},
         Join({note.out, {{E, 0x01}}, position.out})},
        {"a stray data byte as MIM_DATA",
         {Piece::Unknown({0x11}), Piece::Known(position)},
         Join({{{D, 0x11}}, position.out})},
        {"events after the last stream",
         {Piece::Known(position)},
         Join({position.out, {{E, 0x11}}})},
        {"a stream that does not begin afresh taken as known",
         {Piece::Known(Stream("stray F7"))},
         Stream("stray F7").out},
        {"unknown bytes last, which may have left something unreported",
         {Piece::Known(position), Piece::Unknown({0x11})},
         Join({position.out, {{E, 0x11}}})},
    };
    // Any non-empty answer passes, so the cases pin down that a delivery is refused, not for which
    // reason.
    for (const Case& c : cases) EXPECT_NE(CheckDelivered(c.pieces, c.got), "") << c.what;
}

}  // namespace
