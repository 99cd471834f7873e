// The folder picker's network rows, the NetBIOS node-status bytes, the
// server and share name checks and the discovery phase's start rules.
#include <gtest/gtest.h>

#include "discovery/network_share_rows.hpp"
#include "discovery/smb_discovery.hpp"
#include "discovery/smb_probes.hpp"
#include "platform/shares/mapped_drives.hpp"
#include "platform/shares/smb_shares.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"

namespace velmora::discovery {
namespace {

using platform::MappedDrive;

// Drops the paths and keeps the row order, so a table case checks content and order of the whole
// list in one comparison.
std::vector<std::string> labels(const std::vector<PickerRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.label);
    return out;
}

const std::string kHint(kNetworkEmptyHelpLabel);

// The table checks labels only; the paths behind the rows are compared once, below it.
TEST(NetworkShareRows, RowsFollowDrivesDiscoveryAndThePhase) {
    const MappedDrive music{"/mnt/music → //nas/music (Network)", "//nas/music", "/mnt/music", "mapped"};
    struct Case {
        const char* what;
        std::vector<MappedDrive> drives;
        SmbDiscoverySnapshot found;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {"nothing at all",
         {},
         {},
         {"Network shares", kHint, "Rescan", "Discovered devices", "Network share…"}},
        {"a phase just started",
         {},
         {true, {}, {}},
         {"Network shares", "Rescan", "Discovered devices", "Discovering more shares…", "Network share…"}},
        {"a mounted share, no hint",
         {music},
         {},
         {"Network shares", music.label, "Rescan", "Discovered devices", "Network share…"}},
        {"one server in both lists, by case and trailing backslash",
         {},
         {false, {{"NAS", "\\\\NAS\\", std::string("nas")}}, {{"SMB host (192.0.2.9)", "\\\\nas", {}}}},
         {"Network shares", "Rescan", "Discovered devices", "NAS", "Network share…"}},
        {"a model that differs is shown",
         {},
         {false, {{"NAS", "\\\\nas", std::string("DS920")}}, {{"Den", "\\\\192.0.2.9", {}}}},
         {"Network shares", "Rescan", "Discovered devices", "NAS (DS920)", "Den", "Network share…"}},
        {"a discovered server that is the mounted drive's remote path is left out",
         {MappedDrive{"/mnt/x → //NAS/ (Network)", "//NAS/", "/mnt/x", "mapped"}},
         {false, {{"NAS", "\\\\nas", {}}}, {}},
         {"Network shares", "/mnt/x → //NAS/ (Network)", "Rescan", "Discovered devices", "Network share…"}},
    };
    for (const auto& c : cases) EXPECT_EQ(labels(network_share_rows(c.drives, c.found)), c.labels) << c.what;

    // One drive and one server give six rows, so each index below is fixed. The drive's row leads
    // to its mount point, not to the remote path, while headings and actions carry marker paths in
    // place of a real one.
    const auto rows = network_share_rows({music}, {false, {{"NAS", "\\\\nas", {}}}, {}});
    EXPECT_EQ(rows.front(), picker_row("Network shares", kSectionNetworkSharesPath));
    EXPECT_EQ(rows[1].path, "/mnt/music");
    EXPECT_EQ(rows[2], picker_row("Rescan", kRescanNetworkPath));
    EXPECT_EQ(rows[3], picker_row("Discovered devices", kSectionDiscoveredPath));
    EXPECT_EQ(rows[4], picker_row("NAS", "\\\\nas"));
    EXPECT_EQ(rows[5], picker_row("Network share…", kUncPromptPath));
    // The last blank stands behind two backslashes, so both blanks and backslashes have to be
    // stripped from the end. The separator between server and share stays, and letters become
    // lower case.
    EXPECT_EQ(normalize_unc_key("  \\\\NAS-Kitchen\\Music\\\\ "), "\\\\nas-kitchen\\music");
}

// Two different errors are expected: a path without the two leading backslashes, or with nothing
// after them, is "Expected", and a path whose server part is not a valid name is "Invalid". Both
// texts repeat the path exactly as it was given.
TEST(NetworkShareRows, ServerPathsAreCheckedBeforeAnyServerIsAsked) {
    SmbDiscovery smb;
    platform::shares::SmbShareLister lister;
    NetworkShareRows rows(smb, lister, [] { return core::Result<std::vector<MappedDrive>>{}; });
    // The bare prefix counts as a missing server, while three blanks after it count as a bad name.
    // A forward slash does not end the server part, so nas/../etc is refused and not shortened to
    // nas.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\\\", "Expected \\\\server path, got: \\\\"},
        {"\\nas", "Expected \\\\server path, got: \\nas"},
        {"", "Expected \\\\server path, got: "},
        {"\\\\   \\music", "Invalid UNC server path: \\\\   \\music"},
        // Only host names and addresses reach the client library.
        {"\\\\-oproxy=x", "Invalid UNC server path: \\\\-oproxy=x"},
        {"\\\\user:pw@nas", "Invalid UNC server path: \\\\user:pw@nas"},
        {"\\\\nas/../etc", "Invalid UNC server path: \\\\nas/../etc"},
        {"\\\\nas;reboot", "Invalid UNC server path: \\\\nas;reboot"},
    };
    for (const auto& [path, error] : cases) {
        auto r = rows.enumerate_server_shares(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, error) << path;
    }
    // The lister here is the real class and not a double, so the missing log line is what stands
    // for no listing having begun.
    EXPECT_EQ(velmora::test::captured_text_log().find("NetShareEnum for host="), std::string::npos);
}

TEST(SmbNames, ServerAndShareNamesTable) {
    using platform::shares::is_valid_smb_server_name;
    using platform::shares::is_valid_smb_share_name;
    // Server names may hold letters, digits, dots, dashes and underscores, but may not start with
    // a dash or a dot. A port suffix such as nas:445 is refused too, so a caller must pass the
    // bare host.
    for (const char* ok : {"nas", "NAS-Kitchen", "192.0.2.7", "nas.example.lan", "my_nas"})
        EXPECT_TRUE(is_valid_smb_server_name(ok)) << ok;
    for (const char* bad :
         {"", "-oProxyCommand", ".nas", "nas/x", "nas x", "a@b", "nas:445", "n\\as", "nas$(id)"})
        EXPECT_FALSE(is_valid_smb_server_name(bad)) << bad;
    // Share names are looser than server names: blanks, a dollar sign and non-ASCII letters pass.
    // Path separators, control characters such as a newline, a question mark, a colon and a
    // leading dash do not.
    for (const char* ok : {"Music", "My Music", "backup$", "Müsik"})
        EXPECT_TRUE(is_valid_smb_share_name(ok)) << ok;
    for (const char* bad : {"", "-x", "a/b", "a\\b", "a\nb", "a?b", "a:b"})
        EXPECT_FALSE(is_valid_smb_share_name(bad)) << bad;
}

// Builds an 85-byte reply: 57 bytes up to and including the name count, then one 18-byte entry and
// ten zero bytes. Only one entry is written whatever count says, so a count of 0 gives a reply
// whose entry must be ignored.
std::vector<std::uint8_t> node_status_reply(std::string_view first_name, std::uint8_t count = 1) {
    std::vector<std::uint8_t> r(57, 0);
    r[56] = count;
    // The name field is exactly 15 bytes, at offsets 57 to 71: shorter names are padded with
    // blanks and longer ones cut.
    for (std::size_t i = 0; i < 15; ++i) r.push_back(i < first_name.size() ? first_name[i] : ' ');
    r.push_back(0x20);                // suffix
    r.insert(r.end(), {0x04, 0x00});  // flags
    r.insert(r.end(), 10, std::uint8_t{0});
    return r;
}

TEST(NetbiosNodeStatus, TheRequestIsTheWildcardNodeStatusQuery) {
    const auto q = netbios_node_status_request();
    // The size has to be asserted first, since the iterators below reach to offset 45 and would
    // run past a shorter request.
    ASSERT_EQ(q.size(), 50u);
    // After the 12-byte header comes the length 32 and the encoded name. Each byte becomes two
    // letters, one for each half counted from 'A': '*' is 0x2A, so 2 gives C and 10 gives K. The
    // 15 zero bytes that fill the name become the 30 letters A checked next.
    const std::vector<std::uint8_t> head = {0x80, 0x94, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 32, 'C', 'K'};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), q.begin()));
    EXPECT_TRUE(std::all_of(q.begin() + 15, q.begin() + 45, [](auto c) { return c == 'A'; }));
    // The tail is the zero that ends the name, then type 0x21 (node status) and class 1, both
    // big-endian.
    EXPECT_EQ(std::vector<std::uint8_t>(q.begin() + 45, q.end()),
              (std::vector<std::uint8_t>{0, 0, 0x21, 0, 1}));
}

TEST(NetbiosNodeStatus, TheFirstNameIsCutAtBlanksAndNuls) {
    EXPECT_EQ(parse_node_status_name(node_status_reply("KITCHEN")), std::optional<std::string>("KITCHEN"));
    auto nul = node_status_reply("DEN");
    // DEN fills offsets 57 to 59, so the zero lands right behind it and the X after that. The X
    // must not show up in the result: reading ends at the first zero byte.
    nul[57 + 3] = 0;
    nul[57 + 4] = 'X';
    EXPECT_EQ(parse_node_status_name(nul), std::optional<std::string>("DEN"));
    auto latin1 = node_status_reply("CAF");
    // A byte above 0x7F is read as Latin-1 and written as UTF-8, so 0xC9 becomes the two bytes C3
    // 89.
    latin1[57 + 3] = 0xC9;  // É
    EXPECT_EQ(parse_node_status_name(latin1), std::optional<std::string>("CAF\xC3\x89"));
    EXPECT_EQ(parse_node_status_name(node_status_reply("KITCHEN", 0)), std::nullopt);
    EXPECT_EQ(parse_node_status_name(node_status_reply("")), std::nullopt);
    auto shorter = node_status_reply("KITCHEN");
    // The name field ends at offset 71, so 71 bytes leave it one byte short. KITCHEN itself is
    // still complete, yet a truncated field gives no name.
    shorter.resize(71);
    EXPECT_EQ(parse_node_status_name(shorter), std::nullopt);
}

// Confined: no adapter to scan, and a multicast DNS stack with no interface.
SmbDiscoveryDeps confined(const core::Clock& clock) {
    // The adapter list is empty but not an error, which is the case the scan reports as having no
    // active interface. The clock is passed by address and must outlive the discovery object made
    // from these deps.
    return {.adapters = [] { return core::Result<std::vector<platform::netif::Adapter>>{}; },
            .mdns_allow_interfaces = {"lo"},
            .clock = &clock};
}

// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(SmbDiscoveryPhase, UnforcedStartsAreThirtySecondsApartAndAForcedOneEmptiesTheStore) {
    core::Clock clock;
    // The clock reads now by reference, so time for the spacing rule moves only where the test
    // adds to it. The 50 ms browse window and the waits for the end of a phase run in real time.
    auto now = core::SteadyTime{} + std::chrono::hours(1);
    clock.steady = [&] { return now; };
    SmbDiscoveryTimings t;
    t.browse_window = core::Millis{50};
    SmbDiscovery smb(confined(clock), t);
    const auto starts = [] {
        return count(velmora::test::captured_text_log(), "starting network discovery");
    };
    // Counts are compared with this starting value, because the log may already hold starts from
    // earlier tests in the same process.
    const auto before = starts();
    smb.start_network_discovery(false);
    smb.start_network_discovery(false);  // running: not again
    EXPECT_EQ(starts(), before + 1);
    ASSERT_TRUE(velmora::test::eventually([&] { return !smb.snapshot().running; }));
    now += std::chrono::seconds(29);
    smb.start_network_discovery(false);  // finished, but too soon
    EXPECT_EQ(starts(), before + 1);
    EXPECT_FALSE(smb.snapshot().running);
    // This makes 30 seconds exactly, and the start is accepted, so the limit itself is allowed.
    // The clock stands still while a phase runs, so the test does not tell whether the spacing
    // counts from its start or its end.
    now += std::chrono::seconds(1);
    smb.start_network_discovery(false);
    EXPECT_EQ(starts(), before + 2);
    ASSERT_TRUE(velmora::test::eventually([&] { return !smb.snapshot().running; }));
    smb.force_refresh_network_discovery();  // at once, whatever the spacing
    EXPECT_EQ(starts(), before + 3);
    // The scan's message is waited for, as it need not be in the log yet when the refresh call
    // returns.
    EXPECT_TRUE(velmora::test::eventually([&] {
        return velmora::test::captured_text_log().find("subnet scan: no active IPv4 interface") !=
               std::string::npos;
    }));
    // The forced phase may still be in its browse window here; once stop returns, running must be
    // false without any further wait.
    smb.stop();
    EXPECT_FALSE(smb.snapshot().running);
}

}  // namespace
}  // namespace velmora::discovery
