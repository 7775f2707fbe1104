// The module's words for Firebird 4.0's status codes, alone and through the
// real client library's interpretation of a status vector: a client that
// knows a code keeps its own message, one that does not gets the module's.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/ib/IB.h"
#include "db/ib/IBErrorText.h"
#include "db/ib/IBIntf.h"

namespace {

constexpr intptr_t ArgEnd = 0, ArgGds = 1;
constexpr intptr_t Cancelled = 335544794; // isc_cancelled, known to every client

struct TCode {
    const char *Name;
    intptr_t Code;
};

// The codes with which a Firebird 4.0 server ends a statement or a
// connection (numbers of Firebird 4.0's iberror.h).
const TCode Firebird4Codes[] = {
    {"isc_cfg_stmt_timeout", 335545127}, {"isc_att_stmt_timeout", 335545128}, {"isc_req_stmt_timeout", 335545129},
    {"isc_att_shut_killed", 335545130},  {"isc_att_shut_idle", 335545131},    {"isc_att_shut_db_down", 335545132},
    {"isc_att_shut_engine", 335545133},
};

std::string Placeholder(intptr_t Code)
{
    return "unknown ISC error " + std::to_string(Code);
}

TEST(IBErrorText, EachFirebird4CodeHasWordsAndNoOtherCodeHas)
{
    for (const TCode &C : Firebird4Codes) {
        SCOPED_TRACE(C.Name);
        const char *Text = kelm::Firebird4ErrorText(C.Code);
        ASSERT_NE(Text, nullptr);
        EXPECT_GT(std::string(Text).size(), 20u);
        EXPECT_EQ(std::string(Text).find("unknown"), std::string::npos);
    }
    // The neighbours of the table, and codes every client knows.
    for (intptr_t Other : {intptr_t{335545126}, intptr_t{335545134}, Cancelled, intptr_t{335544856}, intptr_t{0}})
        EXPECT_EQ(kelm::Firebird4ErrorText(Other), nullptr) << Other;
}

TEST(IBErrorText, OnlyTheClientsPlaceholderForATableCodeIsReplaced)
{
    const intptr_t Idle = 335545131;
    const std::string Own = kelm::Firebird4ErrorText(Idle);
    struct TCase {
        const char *Title;
        intptr_t Code;
        std::string ClientText;
        std::string Expected;
    };
    const TCase Cases[] = {
        {"placeholder of a table code", Idle, Placeholder(Idle), Own},
        {"the client's own message", Idle, "Idle timeout expired.", "Idle timeout expired."},
        {"placeholder of another number", Idle, Placeholder(Idle + 1), Placeholder(Idle + 1)},
        {"placeholder with more after it", Idle, Placeholder(Idle) + " (x)", Placeholder(Idle) + " (x)"},
        {"placeholder of a code outside the table", 335545999, Placeholder(335545999), Placeholder(335545999)},
        {"an empty message", Idle, "", ""},
    };
    for (const TCase &Case : Cases)
        EXPECT_EQ(kelm::ReadableErrorText(Case.Code, Case.ClientText), Case.Expected) << Case.Title;
}

// The status vector a Firebird 4.0 server sends for a statement or a
// connection it ended, interpreted by the loaded client: "operation was
// cancelled" or "connection shutdown", then the reason, in the client's words
// where it has them and in the module's where it has none.
TEST(IBErrorText, TheLoadedClientsInterpretationGetsWordsForCodesItDoesNotKnow)
{
    kelm::LoadIBClientLibrary();
    // The same library the module loaded, for the client's own answers.
    void *Client = dlopen(kelm::IBClientLibraryName().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(Client, nullptr) << dlerror();
    using TInterpret = int (*)(char *, unsigned, const intptr_t **);
    using TVersion = void (*)(char *);
    const auto Interpret = reinterpret_cast<TInterpret>(dlsym(Client, "fb_interpret"));
    const auto Version = reinterpret_cast<TVersion>(dlsym(Client, "isc_get_client_version"));
    ASSERT_NE(Interpret, nullptr);
    ASSERT_NE(Version, nullptr);
    // "LI-V6.3.11.33637 Firebird 3.0": the platform and the InterBase-style
    // version, then Firebird's.
    char VersionText[256] = {};
    Version(VersionText);
    const std::string Text = VersionText;
    const std::size_t At = Text.find(" Firebird ");
    ASSERT_NE(At, std::string::npos) << Text;
    const int Major = std::atoi(Text.c_str() + At + 10);
    ASSERT_GE(Major, 3) << Text;
    std::printf("[ client   ] %s is the client %s\n", kelm::IBClientLibraryName().c_str(), VersionText);

    for (const TCode &C : Firebird4Codes) {
        SCOPED_TRACE(C.Name);
        const intptr_t Alone[] = {ArgGds, C.Code, ArgEnd};
        const intptr_t *Next = Alone;
        char Buffer[1024] = {};
        ASSERT_GT(Interpret(Buffer, sizeof Buffer, &Next), 0);
        const std::string ClientText = Buffer;
        // The 4.0 client knows the codes; 3.0's does not.
        EXPECT_EQ(ClientText == Placeholder(C.Code), Major < 4) << ClientText;

        const intptr_t Status[] = {ArgGds, Cancelled, ArgGds, C.Code, ArgEnd};
        const std::vector<std::string> Messages = kelm::InterpretStatusVector(Status);
        ASSERT_EQ(Messages.size(), 2u);
        EXPECT_EQ(Messages[0], "operation was cancelled");
        EXPECT_EQ(Messages[1], Major < 4 ? std::string(kelm::Firebird4ErrorText(C.Code)) : ClientText);
    }
    dlclose(Client);
}

} // namespace
