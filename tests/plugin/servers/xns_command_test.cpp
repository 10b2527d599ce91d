// The XNS command handler and the framing of its input, against an environment that
// records what the handler asks of the plug-in.
#include "servers/xns_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "awkward_names.h"
#include "channels/channel_list.h"

namespace {

using Bytes = std::string;

// Appending 32 spaces before cutting to 32 characters pads short texts and trims long ones: "0 OK"
// becomes its 4 characters and 28 spaces. Every fixed-size reply in these tests is compared in
// this padded form, so a missing or surplus blank fails too.
Bytes record(const std::string& text) { return (text + std::string(32, ' ')).substr(0, 32); }

// The upper fields are settings a test changes between commands; joins, leaves, switches and
// folderAsked are logs it reads afterwards. One environment may serve several sessions, which is
// how the reader limit across connections is exercised.
struct FakeEnvironment : XnsEnvironment {
    bool enabled = true;
    bool subplugin = true;
    uint32_t readers = 0;  // of every session, as the intake counts them
    // joinReader refuses once this many readers are in, so with 5 the sixth join is the first to
    // fail.
    uint32_t limit = 5;
    int joins = 0, leaves = 0;
    std::vector<uint32_t> switches;
    std::string pack;  // the slot's pack; none when empty
    std::vector<ChannelEntry> favourites;
    std::vector<ChannelEntry> channels;
    int32_t reportedCount = -1;  // what the lists claim; -1: their size
    std::vector<uint32_t> folderAsked;
    std::vector<std::string> hostNames;
    uint32_t hostCurrent = 0;

    bool serverEnabled() override { return enabled; }
    bool subpluginLoaded() override { return subplugin; }
    void switchChannel(uint32_t id) override { switches.push_back(id); }
    // A refused join changes neither counter, so joins counts granted places only and can be
    // compared directly with leaves.
    bool joinReader() override {
        if (readers >= limit) return false;
        ++readers;
        ++joins;
        return true;
    }
    // readers is unsigned: a leave without a join would wrap it from 0 to 4294967295, which the
    // tests' checks on readers would then show.
    void leaveReader() override {
        --readers;
        ++leaves;
    }
    // Gives the start of the pack each time, as nothing is consumed: with 2048 bytes set, a max of
    // 1000 yields 1000 and any larger max yields 2048. An empty pack gives -1, which the handler
    // must treat as no data rather than as a length.
    int64_t readPack(uint8_t* out, uint32_t max) override {
        if (pack.empty()) return -1;
        size_t n = std::min<size_t>(max, pack.size());
        std::memcpy(out, pack.data(), n);
        return static_cast<int64_t>(n);
    }
    // Both list calls go through here. The handler has to pass a list whose count is 0, and the
    // copy stops at kMaxListEntries however many entries the test set.
    void fill(const std::vector<ChannelEntry>& from, ChannelList& list) {
        EXPECT_EQ(list.count, 0);
        size_t n = std::min<size_t>(from.size(), kMaxListEntries);
        for (size_t i = 0; i < n; ++i) list.entries[i] = from[i];
        // The count may be made to claim more entries than were copied, so a test can see whether
        // the handler limits it to the room in the list.
        list.count = reportedCount >= 0 ? reportedCount : static_cast<int32_t>(n);
    }
    void favouriteLists(ChannelList& list) override { fill(favourites, list); }
    // Answers with the same channels whatever the id, so a test learns which folder was meant only
    // from folderAsked.
    void channelsOf(uint32_t id, ChannelList& list) override {
        folderAsked.push_back(id);
        fill(channels, list);
    }
    // count and current are passed on as set, even past kMaxRecords; only the copying of names is
    // bounded. That lets a test give the handler a current index that points at no record.
    void hostChannels(XnsHostChannels& c) override {
        c.count = static_cast<uint32_t>(hostNames.size());
        c.current = hostCurrent;
        for (size_t i = 0; i < hostNames.size() && i < kMaxRecords; ++i)
            std::snprintf(c.names[i], sizeof c.names[i], "%s", hostNames[i].c_str());
    }
};

// The entry starts zeroed, so a name shorter than the field ends in a zero byte. A name that fills
// the field has no terminator, and readers of e.name must stop at the field's size.
ChannelEntry entry(uint32_t id, const std::string& name) {
    ChannelEntry e{};
    e.id = id;
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    return e;
}

// first holds the record or text together with any pack data, second holds the listing alone. Both
// are copies, independent of the reply they were taken from.
struct Exchange {
    XnsForm form;
    Bytes first, second;
};

Exchange run(XnsSession& session, FakeEnvironment& env, const std::string& line) {
    XnsReply r = handleXnsCommand(line, session, env);
    return {r.form, Bytes(r.first.begin(), r.first.end()), Bytes(r.second.begin(), r.second.end())};
}

const Bytes kHelloXbox = "HELLO XBOX!";

// first is the entire expected first part, so for a READ that succeeds it is the 32-byte record
// followed by the data.
struct Case {
    std::string line;
    bool open;  // whether the session's file is open first
    XnsForm form;
    Bytes first;
};

// Lines that match no command get the greeting, which is why malformed READs and lower-case
// commands expect the same text as "abc". A length too large for the pack is no error: 99999999999
// yields the 2048 bytes there are.
TEST(XnsCommand, EveryCommandAndItsReply) {
    const Case cases[] = {
        {"HELLO XSTREAM 6.0", false, XnsForm::text, kHelloXbox},
        {"hello xstream 6.0", false, XnsForm::text, kHelloXbox},  // with case
        {"HELLO XSTREAM 6.0 ", false, XnsForm::text, kHelloXbox},
        {"abc", false, XnsForm::text, kHelloXbox},
        {"", false, XnsForm::text, kHelloXbox},
        {"TELL", false, XnsForm::record, record("-1 OK")},
        {"TELLME", false, XnsForm::record, record("-1 OK")},  // four characters make the word
        {"DBUG,1,2", false, XnsForm::record, record("0 OK")},
        {"INFO", false, XnsForm::record, record("-1 OK")},
        {"READ,0,1000", false, XnsForm::record, record("-1 FILE NOT OPEN")},
        {"READ", false, XnsForm::record, record("-1 FILE NOT OPEN")},
        {"CLSE", false, XnsForm::record, record("-1 FILE NOT OPEN")},
        // With the file open, a READ without a length above 0 is no READ.
        {"READ,0,0", true, XnsForm::text, kHelloXbox},
        {"READ,0,-5", true, XnsForm::text, kHelloXbox},
        {"READ,0", true, XnsForm::text, kHelloXbox},
        {"READ,0,abc", true, XnsForm::text, kHelloXbox},
        {"READ", true, XnsForm::text, kHelloXbox},
        {"READ,0,1000", true, XnsForm::recordAndData, record("1000 OK") + Bytes(1000, 'p')},
        {"READ,,0,,1000", true, XnsForm::recordAndData, record("1000 OK") + Bytes(1000, 'p')},  // empty fields skipped
        {"READ,0,99999999999", true, XnsForm::recordAndData, record("2048 OK") + Bytes(2048, 'p')},
        {"read,0,1000", true, XnsForm::text, kHelloXbox},
    };
    // Environment and session are new for each row, so no row depends on a file left open by the
    // one before.
    for (const Case& c : cases) {
        FakeEnvironment env;
        env.pack = Bytes(2048, 'p');
        XnsSession session;
        if (c.open) {
            // A bare OPEN without a name is enough to open the file, and ASSERT stops the test
            // here because the rows marked open mean nothing without it.
            ASSERT_EQ(run(session, env, "OPEN").first, record("2147483647 OK"));
        }
        Exchange r = run(session, env, c.line);
        EXPECT_EQ(r.form, c.form) << c.line;
        EXPECT_EQ(r.first, c.first) << c.line;
        EXPECT_TRUE(r.second.empty()) << c.line;
        // No row opens or closes a file: CLSE appears only where none is open. The state and the
        // reader count must therefore be the same after the line as before it.
        EXPECT_EQ(session.fileOpen(), c.open) << c.line;
        EXPECT_EQ(env.readers, c.open ? 1u : 0u) << c.line;
    }
}

// Three outcomes on one open session. With no pack, readPack's -1 becomes a plain "0 OK" record;
// with a pack, the record carries the bytes really read; with the server switched off, there is no
// reply at all, even though the file is still open.
TEST(XnsCommand, ReadWithoutAPackOrAfterTheServerIsOff) {
    FakeEnvironment env;
    XnsSession session;
    run(session, env, "OPEN,x.(0).mpg");
    Exchange r = run(session, env, "READ,0,1000");
    EXPECT_EQ(r.form, XnsForm::record);
    EXPECT_EQ(r.first, record("0 OK"));

    // Five bytes are there for a request of 1000, so the record must say 5 and not repeat the
    // requested length.
    env.pack = "short";
    EXPECT_EQ(run(session, env, "READ,0,1000").first, record("5 OK") + "short");
    env.enabled = false;
    r = run(session, env, "READ,0,1000");
    EXPECT_EQ(r.form, XnsForm::none);
    EXPECT_TRUE(r.first.empty());
}

// A favourite list that holds the channels the open tests name.
void listChannels(FakeEnvironment& env) {
    // The ids matter more than the names: 8 and 17 are opened by the switching cases, 1 and 2 by
    // the test of the sixth open. An OPEN for an id missing here is answered as not found.
    env.favourites = {entry(1, "All")};
    env.channels = {entry(1, "a"), entry(2, "b"), entry(8, "c"), entry(17, "News")};
}

// switches is the complete sequence expected, so an empty one asserts that no switch was made.
struct OpenCase {
    std::string line;
    bool subplugin;
    std::vector<uint32_t> switches;
};

// The id comes from the first parenthesis: "(News).(0).mpg" gives 0 since "News" is no number, and
// 0 switches nothing. "OPENED,News.(8)" still opens channel 8 because four characters decide the
// command. Without the subplugin even id 17 switches nothing, yet in all the rows the file opens
// and one reader joins.
TEST(XnsCommand, OpenSwitchesOnlyForAnIdWithASubplugin) {
    const OpenCase cases[] = {
        {"OPEN,News.(17).mpg", true, {17}}, {"OPEN,News.(0).mpg", true, {}},
        {"OPEN,News.(17).mpg", false, {}},  {"OPEN", true, {}},
        {"OPEN,(News).(0).mpg", true, {}},  {"OPEN,,,News.(17).mpg", true, {17}},
        {"OPEN,News.(abc).mpg", true, {}},  {"OPENED,News.(8)", true, {8}},
    };
    for (const OpenCase& c : cases) {
        FakeEnvironment env;
        env.subplugin = c.subplugin;
        listChannels(env);
        XnsSession session;
        Exchange r = run(session, env, c.line);
        EXPECT_EQ(r.form, XnsForm::record) << c.line;
        EXPECT_EQ(r.first, record("2147483647 OK")) << c.line;
        EXPECT_EQ(env.switches, c.switches) << c.line;
        EXPECT_TRUE(session.fileOpen()) << c.line;
        EXPECT_EQ(env.joins, 1) << c.line;
    }
}

// A channel no list holds is no file: not found, nothing switched, nothing joined.
TEST(XnsCommand, OpeningAChannelNoListHoldsIsNotFound) {
    FakeEnvironment env;
    env.subplugin = true;
    listChannels(env);
    XnsSession session;
    Exchange r = run(session, env, "OPEN,Nope.(999).mpg");
    EXPECT_EQ(r.first, record("-1 FILE NOT FOUND"));
    EXPECT_TRUE(env.switches.empty());
    EXPECT_EQ(env.joins, 0);
    EXPECT_FALSE(session.fileOpen());
    // The failed OPEN must leave the session closed, so a READ after it is refused just as on a
    // new connection.
    EXPECT_EQ(run(session, env, "READ,0,10").first, record("-1 FILE NOT OPEN"));
}

// The switch is made before the place is asked for, or at least regardless of the answer: a
// refused player still changes the channel for the others.
TEST(XnsCommand, TheSixthOpenIsRefusedAndStillSwitches) {
    FakeEnvironment env;
    listChannels(env);
    // Six sessions share the one environment, since the limit counts readers over all connections
    // and not within a session.
    std::vector<XnsSession> sessions(6);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(sessions[i], env, "OPEN,a.(1).mpg").first, record("2147483647 OK"));
    Exchange refused = run(sessions[5], env, "OPEN,b.(2).mpg");
    EXPECT_EQ(refused.first, record("-1 ERROR PERMISSION DENIED"));
    EXPECT_FALSE(sessions[5].fileOpen());
    EXPECT_EQ(env.readers, 5u);
    // The five granted opens all switched to channel 1, so a last entry of 2 can only come from
    // the refused one.
    EXPECT_EQ(env.switches.back(), 2u);
    EXPECT_EQ(run(sessions[5], env, "READ,0,10").first, record("-1 FILE NOT OPEN"));

    // Once one closes, the next open is granted.
    EXPECT_EQ(run(sessions[0], env, "CLSE").first, record("0 OK"));
    // The refused session is usable again without being reset: once a place is free, the same OPEN
    // succeeds on it.
    EXPECT_EQ(run(sessions[5], env, "OPEN,b.(2).mpg").first, record("2147483647 OK"));
    EXPECT_EQ(env.readers, 5u);
}

// A session holds at most one place, whatever the order of OPEN, CLSE and the end of the
// connection. The counters are followed through a double open, a double close, and an end both
// after a close and with the file open.
TEST(XnsCommand, EveryJoinHasExactlyOneLeave) {
    FakeEnvironment env;
    env.channels = {entry(3, "a"), entry(4, "b")};
    env.favourites = {entry(1, "All")};
    XnsSession session;
    run(session, env, "OPEN,a.(3).mpg");
    // A second open switches but does not join again.
    EXPECT_EQ(run(session, env, "OPEN,b.(4).mpg").first, record("2147483647 OK"));
    EXPECT_EQ(env.switches, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(env.joins, 1);
    EXPECT_EQ(run(session, env, "CLSE").first, record("0 OK"));
    EXPECT_EQ(run(session, env, "CLSE").first, record("-1 FILE NOT OPEN"));
    EXPECT_EQ(env.leaves, 1);
    // The place was already given back by CLSE, so ending the session must not give back another.
    endXnsSession(session, env);
    EXPECT_EQ(env.leaves, 1);

    // Reopened after a close, and the connection ending with it open gives it back.
    run(session, env, "OPEN");
    // Called twice on purpose: the first call leaves for the open file, the second finds nothing
    // open. Hence two joins and two leaves in total.
    endXnsSession(session, env);
    endXnsSession(session, env);
    EXPECT_EQ(env.joins, 2);
    EXPECT_EQ(env.leaves, 2);
    EXPECT_EQ(env.readers, 0u);
}

// The listing of a *CAT, checked against the record that announces its length.
std::string listing(XnsSession& session, FakeEnvironment& env, const std::string& line) {
    // A player reads as many bytes as the record announces, so the number in it has to equal the
    // listing's exact size; a listing of 20 bytes would need "20 OK". Each listing fetched through
    // this helper gets that check.
    Exchange r = run(session, env, line);
    EXPECT_EQ(r.form, XnsForm::recordAndListing) << line;
    EXPECT_EQ(r.first, record(std::to_string(r.second.size()) + " OK")) << line;
    return r.second;
}

// With the subplugin, the root shows its favourite lists as folders (attribute 16) and then the
// host's current channel as a file (attribute 128). Opening a folder by its id lists that folder's
// channels as files.
TEST(XnsCommand, TheRootAndAFolderListTheSubpluginsListsAndChannels) {
    FakeEnvironment env;
    // The list with id 0 must not appear in the root: 0 is also what a name without a number reads
    // back as, so such a folder could not be told from the root.
    env.favourites = {entry(1, "All Channels"), entry(0, "Unnumbered"), entry(2, "Video Only")};
    env.channels = {entry(101, "Test Card One"), entry(104, "News 24/7 & Sport")};
    env.hostNames = {"Test Card One", "Radio Sine"};
    // The index counts from 0, so 1 picks "Radio Sine" as the current channel.
    env.hostCurrent = 1;
    XnsSession session;
    const std::string root =
        "<SHARES>\n"
        "<ITEM><ATTRIB>16</ATTRIB><PATH>All Channels.(1)</PATH></ITEM>\n"
        "<ITEM><ATTRIB>16</ATTRIB><PATH>Video Only.(2)</PATH></ITEM>\n"
        "<ITEM><ATTRIB>128</ATTRIB><PATH>Radio Sine.(0).mpg</PATH></ITEM>\n"
        "</SHARES>";
    // BACK, an unknown name and a folder numbered 0 all yield no folder id, and each of them falls
    // back to the root.
    for (const char* line : {"*CAT", "*CAT,BACK", "*CAT,,BACK", "*CAT,nothing", "*CAT,Unnumbered.(0)"})
        EXPECT_EQ(listing(session, env, line), root) << line;
    // Building the root needs the favourite lists only, so no folder's channels may have been
    // requested up to here.
    EXPECT_TRUE(env.folderAsked.empty());

    EXPECT_EQ(listing(session, env, "*CAT,Video Only.(2)"),
              "<SHARES>\n"
              "<ITEM><ATTRIB>128</ATTRIB><PATH>Test Card One.(101).mpg</PATH></ITEM>\n"
              "<ITEM><ATTRIB>128</ATTRIB><PATH>News 24 7 + Sport.(104).mpg</PATH></ITEM>\n"
              "</SHARES>");
    // One request with id 2: the number was read from the folder's name and the channels were
    // fetched once.
    EXPECT_EQ(env.folderAsked, (std::vector<uint32_t>{2}));

    env.channels.clear();
    // A folder without channels is still a well-formed listing with its opening and closing tags,
    // not an error record.
    EXPECT_EQ(listing(session, env, "*CAT,Empty.(9)"), "<SHARES>\n</SHARES>");
}

// Only the current channel is listed without parentheses. The others are wrapped in them, so the
// first parenthesis of "(Bars_AC3).(0).mpg" holds no number and the name reads back as id 0.
TEST(XnsCommand, WithoutASubpluginTheRootListsTheHostsChannels) {
    FakeEnvironment env;
    env.subplugin = false;
    env.hostNames = {"Test_Card_One", "Radio_Sine", "Bars_AC3"};
    env.hostCurrent = 1;
    XnsSession session;
    const std::string expected =
        "<SHARES>\n"
        "<ITEM><ATTRIB>128</ATTRIB><PATH>(Test_Card_One).(0).mpg</PATH></ITEM>\n"
        "<ITEM><ATTRIB>128</ATTRIB><PATH>Radio_Sine.(0).mpg</PATH></ITEM>\n"
        "<ITEM><ATTRIB>128</ATTRIB><PATH>(Bars_AC3).(0).mpg</PATH></ITEM>\n"
        "</SHARES>";
    EXPECT_EQ(listing(session, env, "*CAT"), expected);
    // A folder in the command makes no difference without the subplugin: the same host listing
    // comes back and no folder is asked for.
    EXPECT_EQ(listing(session, env, "*CAT,All Channels.(1)"), expected);
    EXPECT_TRUE(env.folderAsked.empty());

    // Names of the listing open as the current channel, switching nothing.
    EXPECT_EQ(xnsNameId("(Test_Card_One).(0).mpg"), 0u);
    run(session, env, "OPEN,Radio_Sine.(0).mpg");
    EXPECT_TRUE(env.switches.empty());
}

// Every name the listings give is a file or folder name of its own, with no path separator
// in it, and opens the channel it names.
TEST(XnsCommand, AwkwardNamesListAsFileNamesThatOpenTheirChannel) {
    // Each pair gives a channel's own name and the form it must take in a listing. Using the one
    // name for the favourite list, the channel and the host's record sends it through every place
    // where listings print names.
    for (const AwkwardName& n : kAwkwardNames) {
        SCOPED_TRACE(std::string("name '") + n.own + "'");
        FakeEnvironment env;
        env.favourites = {entry(kAwkwardId, n.own)};
        env.channels = {entry(kAwkwardId, n.own)};
        // hostCurrent is still 0, so the awkward name is the current channel and is listed in the
        // root without parentheses.
        env.hostNames = {n.own, "Other"};
        const std::string file = std::string(n.xns) + ".(" + std::to_string(kAwkwardId) + ").mpg";
        XnsSession session;
        EXPECT_EQ(listing(session, env, "*CAT"), std::string("<SHARES>\n<ITEM><ATTRIB>16</ATTRIB><PATH>") + n.xns +
                                                     ".(5)</PATH></ITEM>\n" + "<ITEM><ATTRIB>128</ATTRIB><PATH>" +
                                                     n.xns + ".(0).mpg</PATH></ITEM>\n</SHARES>");
        // The folder is asked for by its listed name, so this also shows that the id survives
        // whatever the name itself contains.
        EXPECT_EQ(listing(session, env, std::string("*CAT,") + n.xns + ".(5)"),
                  "<SHARES>\n<ITEM><ATTRIB>128</ATTRIB><PATH>" + file + "</PATH></ITEM>\n</SHARES>");
        EXPECT_EQ(run(session, env, "OPEN," + file).first, record("2147483647 OK"));
        // The id has to come from the suffix the listing added, even when the channel's own name
        // has parentheses or digits.
        EXPECT_EQ(env.switches, (std::vector<uint32_t>{kAwkwardId}));
        // The same session opens again under the current channel's name. Its id is 0, so the list
        // of switches must stay at one entry.
        EXPECT_EQ(run(session, env, std::string("OPEN,") + n.xns + ".(0).mpg").first, record("2147483647 OK"));
        EXPECT_EQ(env.switches.size(), 1u) << "the current channel switches nothing";

        // From here "Other" is the current channel, so the awkward name moves into parentheses
        // while its cleaned form stays the same.
        env.subplugin = false;
        env.hostCurrent = 1;
        EXPECT_EQ(listing(session, env, "*CAT"), std::string("<SHARES>\n<ITEM><ATTRIB>128</ATTRIB><PATH>(") + n.xns +
                                                     ").(0).mpg</PATH></ITEM>\n"
                                                     "<ITEM><ATTRIB>128</ATTRIB><PATH>Other.(0).mpg</PATH></ITEM>\n"
                                                     "</SHARES>");
    }
}

// A name from the broadcaster never ends its item or starts markup of its own.
TEST(XnsCommand, NamesCannotBreakTheListingsMarkup) {
    // Holds a quote, angle brackets, slashes, an ampersand and a number in parentheses. The first
    // three kinds become spaces, & becomes +, and (2) becomes [2], one character for one. The
    // brackets matter for the id: in "[2].(7)" the first parenthesis is the listing's own, so it
    // reads back as 7.
    const std::string hostile = "Fav\"</PATH><script>y</script>&amp;.(2)";
    FakeEnvironment env;
    env.favourites = {entry(7, hostile)};
    env.hostNames = {hostile};
    XnsSession session;
    EXPECT_EQ(listing(session, env, "*CAT"),
              "<SHARES>\n<ITEM><ATTRIB>16</ATTRIB><PATH>Fav   PATH  script y  script +amp;.[2].(7)</PATH></ITEM>\n"
              "<ITEM><ATTRIB>128</ATTRIB><PATH>Fav   PATH  script y  script +amp;.[2].(0).mpg</PATH></ITEM>\n</SHARES>");
}

// Every entry is as long as it can be, which makes the listing outgrow kXnsListingBytes; it must
// then arrive complete, with its last item and closing tag.
TEST(XnsCommand, AListingLargerThanItsFirstBufferComesWhole) {
    FakeEnvironment env;
    const std::string longName(kEntryNameChars, 'N');  // fills the field, no terminator
    // Ten-digit ids make the items longer still. They run from 4000000000 to 4000001499, which
    // still fits in 32 bits.
    for (uint32_t i = 0; i < kMaxListEntries; ++i) env.channels.push_back(entry(4000000000u + i, longName));
    env.reportedCount = 5000;  // more than the room; the room holds
    XnsSession session;
    std::string l = listing(session, env, "*CAT,Big.(7)");
    // Guards the premise: if the listing fitted the first buffer, the checks below would pass
    // without testing any growth.
    EXPECT_GT(l.size(), kXnsListingBytes);
    size_t items = 0;
    // Moving one past each match lets the next search find the following item instead of the same
    // one.
    for (size_t at = 0; (at = l.find("<ITEM>", at)) != std::string::npos; ++at) ++items;
    EXPECT_EQ(items, kMaxListEntries);
    EXPECT_NE(l.find("<PATH>" + longName + ".(4000000000).mpg</PATH>"), std::string::npos);
    // The closing tag must follow item 1499 directly, so nothing was listed for the surplus
    // entries the count claimed.
    EXPECT_NE(l.find("<PATH>" + longName + ".(4000001499).mpg</PATH></ITEM>\n</SHARES>"), std::string::npos);
}

// The number right after the first "(" counts, and a closing parenthesis is not required: "a(5"
// gives 5 and "ab(12x)" gives 12. A missing number, a negative one or one past 32 bits gives 0, so
// 4294967295 is the largest id and 4294967296 reads as 0.
TEST(XnsCommand, IdsReadBackFromNames) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"News.(17).mpg", 17},
        {"News.(0).mpg", 0},
        {"(News).(5).mpg", 0},
        {"a(4294967295)", 4294967295u},
        {"a(4294967296)", 0},
        {"a( 5)", 5},
        {"a(+5)", 5},
        {"a(-5)", 0},
        {"a(5", 5},
        {"News", 0},
        {"", 0},
        {"a.(1).(2)", 1},
        {"a(", 0},
        {"a()", 0},
        {"ab(12x)", 12},
        {"a (007)", 7},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(xnsNameId(name), id) << name;
}

// Fields count from 1 and runs of commas act as one separator: in ",,READ,,,x," the second field
// is "x". Asking past the last field gives an empty string.
TEST(XnsCommand, FieldsSkipEmptyOnes) {
    EXPECT_EQ(xnsField("READ,0,1000", 1), "READ");
    EXPECT_EQ(xnsField("READ,0,1000", 3), "1000");
    EXPECT_EQ(xnsField(",,READ,,,x,", 2), "x");
    EXPECT_EQ(xnsField("READ,0", 3), "");
    EXPECT_EQ(xnsField("", 1), "");
    EXPECT_EQ(xnsField(",,,", 1), "");
}

// A single framer takes all the receives in order, so whatever it keeps from one is there for the
// next. The callback answers false once stopAfter commands have come, which is how a consumer
// tells the framer to stop; the default never does.
std::vector<std::string> frame(const std::vector<std::string>& receives, size_t stopAfter = SIZE_MAX) {
    XnsFramer framer;
    std::vector<std::string> commands;
    for (const std::string& r : receives)
        framer.feed(r.data(), r.size(), [&](std::string_view c) {
            commands.emplace_back(c);
            return commands.size() < stopAfter;
        });
    return commands;
}

TEST(XnsFramer, EachReceiveIsACommandAndLineEndsSeparateCommands) {
    using V = std::vector<std::string>;
    // No line end is present, so the end of each receive alone completes the command.
    EXPECT_EQ(frame({"HELLO XSTREAM 6.0", "*CAT"}), (V{"HELLO XSTREAM 6.0", "*CAT"}));
    EXPECT_EQ(frame({"HELLO XSTREAM 6.0\r\n"}), (V{"HELLO XSTREAM 6.0"}));
    // CR LF, LF and CR each end a line, and the empty piece between CR and LF is not taken for a
    // command.
    EXPECT_EQ(frame({"TELL\r\n*CAT\nDBUG\r"}), (V{"TELL", "*CAT", "DBUG"}));
    // A player that ends only some commands with a line end is answered for every one at
    // once: no command waits for a line end that may never come.
    EXPECT_EQ(frame({"HELLO XSTREAM 6.0\r\n", "TELLME", "INFO", "READ,0,100", "CLSE\r\n", "*CAT"}),
              (V{"HELLO XSTREAM 6.0", "TELLME", "INFO", "READ,0,100", "CLSE", "*CAT"}));
    EXPECT_EQ(frame({"TELL\r\nOPEN,a.(1).mpg"}), (V{"TELL", "OPEN,a.(1).mpg"}));
    EXPECT_EQ(frame({"\r\n", "\n\n"}), V{});
    // A zero byte ends the command and the rest of that receive is dropped, so nothing comes of
    // one that starts with a zero.
    EXPECT_EQ(frame({std::string("AB\0CD", 5)}), (V{"AB"}));
    EXPECT_EQ(frame({std::string("\0AB", 3)}), V{});
    // A command that filled a whole receive goes on in the next.
    const std::string head(kXnsReceiveBytes, 'x');
    // The head already has the largest size a command may have, so it is delivered by itself. The
    // two bytes left of its line become a command of their own.
    V joined = frame({head, "yz\r\n", "TELL"});
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0], head);
    EXPECT_EQ(joined[1], "yz");
    EXPECT_EQ(joined[2], "TELL");
    // The 12 bytes taken off are the line end (2) and "OPEN,ab.(1" (10), so the receive is exactly
    // full. Only then is the unfinished tail held back and joined with the next receive, giving
    // "OPEN,ab.(1).mpg".
    const std::string lines = std::string(kXnsReceiveBytes - 12, 'x') + "\r\nOPEN,ab.(1";
    ASSERT_EQ(lines.size(), kXnsReceiveBytes);
    EXPECT_EQ(frame({lines, ").mpg"}), (V{std::string(kXnsReceiveBytes - 12, 'x'), "OPEN,ab.(1).mpg"}));
    // A line longer than a receive is cut into commands of that size.
    V cut = frame({"\n" + std::string(kXnsReceiveBytes + 10, 'x') + "\n"});
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].size(), kXnsReceiveBytes);
    EXPECT_EQ(cut[1].size(), 10u);
    // A stop drops what the receive still holds.
    EXPECT_EQ(frame({"A\nB\nC\n"}, 2), (V{"A", "B"}));
}

// Whatever the bytes, replies keep their forms and sizes (the sanitizers watch the rest).
TEST(XnsCommand, RandomLinesKeepTheirBounds) {
    // The fixed seed makes each run produce the same lines, so a failure can be repeated.
    std::mt19937 random(7);
    const std::string words[] = {"READ", "OPEN", "CLSE", "*CAT", "TELL", "HELLO XSTREAM 6.0", ""};
    FakeEnvironment env;
    env.subplugin = true;
    env.favourites = {entry(1, "F")};
    env.channels = {entry(2, "C")};
    env.hostNames = {"H"};
    env.hostCurrent = 300;  // past the records
    // Three sessions stay below the limit of five, so no OPEN here is refused for lack of a place.
    std::vector<XnsSession> sessions(3);
    for (int round = 0; round < 3000; ++round) {
        std::string line = words[random() % 7];
        // Every fiftieth round may add nearly a whole receive of characters; the others add at
        // most 39.
        size_t extra = random() % (round % 50 == 0 ? kXnsReceiveBytes : 40);
        for (size_t i = 0; i < extra; ++i) {
            // The 21 characters are those that fields, numbers and ids are made of, plus two bytes
            // outside printable ASCII. The modulus has to match the string's length.
            char c = "0123456789,(). -+aZ\xff\x01"[random() % 21];
            line += c;
        }
        // About one round in three has no pack, which exercises the READ that finds nothing.
        env.pack = std::string(random() % 3 ? random() % 4000 : 0, 'x');
        env.subplugin = random() % 2;
        XnsSession& s = sessions[random() % 3];
        Exchange r = run(s, env, line);
        switch (r.form) {
        case XnsForm::record:
        case XnsForm::recordAndListing:
            EXPECT_EQ(r.first.size(), kXnsRecordBytes);
            break;
        case XnsForm::recordAndData:
            // The record comes first and the data follows it, so the size lies between a bare
            // record and a record plus the whole pack.
            EXPECT_GE(r.first.size(), kXnsRecordBytes);
            EXPECT_LE(r.first.size(), kXnsRecordBytes + env.pack.size());
            break;
        case XnsForm::text:
            EXPECT_EQ(r.first, kHelloXbox);
            break;
        case XnsForm::none:
            // The server is enabled in all rounds, so each line must get some reply.
            ADD_FAILURE() << line;
        }
    }
    // Files may still be open after the last round. Ending the sessions gives those places back,
    // and only then must joins and leaves be equal.
    for (XnsSession& s : sessions) endXnsSession(s, env);
    EXPECT_EQ(env.readers, 0u);
    EXPECT_EQ(env.joins, env.leaves);
}

}  // namespace
