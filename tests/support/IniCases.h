// One table of INI files and what the private-profile functions make of
// them, shared by the tests of the Linux reader and writer and by the
// Windows build's tests, which run the same rows through the system's own
// functions under Wine: a row that one of them gets wrong is a fault of
// that side.
#pragma once

#include <string_view>

namespace kelm::test {

// GetPrivateProfileString(Section, Key, "DEF", 2048, a file holding Content).
struct TIniReadCase {
    std::string_view Content;
    std::string_view Section;
    std::string_view Key;
    std::string_view Expected;
};

inline constexpr TIniReadCase IniReadCases[] = {
    {"[DB]\nDBUser=admin\n", "DB", "DBUser", "admin"},
    {"[DB]\nDBUser=admin\n", "DB", "DBPass", "DEF"},     // missing key
    {"[Other]\nDBUser=admin\n", "DB", "DBUser", "DEF"},  // missing section
    {"DBUser=admin\n[DB]\n", "DB", "DBUser", "DEF"},     // a key before any section
    {"[X]\nA=1\n[DB]\nB=2\n", "DB", "A", "DEF"},         // a key of another section
    {"[DB]\nA=1\n[X]\nB=2\n", "DB", "B", "DEF"},
    {"[DB]\nDBPass=\n", "DB", "DBPass", ""},             // empty, not the default
    {"[DB]\nDBPass=   \n", "DB", "DBPass", ""},
    {"", "DB", "A", "DEF"},
    // names match without regard to ASCII case
    {"[db]\ndbuser=admin\n", "DB", "DBUser", "admin"},
    {"[dB]\nDBUSER=admin\n", "Db", "dbUser", "admin"},
    // blanks around names and values are trimmed
    {"  [ DB ]  \n  DBUser  =  admin  \n", "DB", "DBUser", "admin"},
    {"[DB]\n\tA\t=\t1 2\t\n", "DB", "A", "1 2"},
    {"[DB] ; a remark\nA=1\n", "DB", "A", "1"},
    // matching quotes around a value are taken off
    {"[DB]\nA=\"a b\"\n", "DB", "A", "a b"},
    {"[DB]\nA='a b'\n", "DB", "A", "a b"},
    {"[DB]\nA= \" a \" \n", "DB", "A", " a "},
    {"[DB]\nA=\"\"\n", "DB", "A", ""},
    {"[DB]\nA=\"a'\n", "DB", "A", "\"a'"},
    {"[DB]\nA=\"\n", "DB", "A", "\""},
    {"[DB]\nA=\"a\"b\n", "DB", "A", "\"a\"b"},
    // the value is everything after the first '='
    {"[DB]\nA=b=c\n", "DB", "A", "b=c"},
    {"[DB]\nDBFile=hostname:c:\\KELM.fdb\n", "DB", "DBFile", "hostname:c:\\KELM.fdb"},
    // the first matching section and the first matching key win
    {"[DB]\nA=1\nA=2\n", "DB", "A", "1"},
    {"[DB]\nA=1\n[db]\nA=2\nB=3\n", "DB", "A", "1"},
    {"[DB]\nA=1\n[db]\nA=2\nB=3\n", "DB", "B", "DEF"},
    // LF, CR LF and a last line without a line end
    {"[DB]\r\nA=1\r\nB=2\r\n", "DB", "A", "1"},
    {"[DB]\r\nA=1\r\nB=2", "DB", "B", "2"},
    {"[DB]\nA=1", "DB", "A", "1"},
    // a lone CR ends a line too, so CR CR LF and LF CR give blank lines
    {"[DB]\rA=1\rB=2\r", "DB", "A", "1"},
    {"[DB]\rA=1\rB=2", "DB", "B", "2"},
    {"[DB]\r\r\nA=1\r\r\nB=2\r\r\n", "DB", "B", "2"},
    {"[DB]\n\rA=1\n\rB=2\n\r", "DB", "A", "1"},
    {"[DB]\nA=1\rB=2\r\nC=3\n", "DB", "B", "2"},
    // a UTF-8 byte-order mark does not hide the first section
    {"\xEF\xBB\xBF[DB]\nA=1\n", "DB", "A", "1"},
    {"\xEF\xBB\xBF", "DB", "A", "DEF"},
    // the caller's names count without blanks around them
    {"[DB]\nA=1\n", " DB\t", "  A ", "1"},
    // comments and lines that are not key=value never match
    {"[DB]\n;A=1\n", "DB", "A", "DEF"},
    {"[DB]\n ; A=1\nA=2\n", "DB", "A", "2"},
    {"[DB]\nA\n=1\n", "DB", "A", "DEF"},
    {"[DB]\nA\nA=1\n", "DB", "A", "DEF"}, // a name alone is the key's first line
    {"[DB\nA=1\n", "DB", "A", "DEF"},
    {"[DB]\n[DB]A=1\n", "DB", "A", "DEF"},
};

// WritePrivateProfileString("DB", Key, Value, a file holding Before) leaves
// the file holding After.
struct TIniWriteCase {
    std::string_view Before;
    std::string_view Key;
    std::string_view Value;
    std::string_view After;
};

inline constexpr TIniWriteCase IniWriteCases[] = {
        // an existing key keeps its own spelling and its place; only the value changes
    {"[db]\ndbuser=admin\nDBPass=x\n", "DBUser", "root", "[db]\ndbuser=root\nDBPass=x\n"},
    {"[DB]\n  DBUser = admin  \n", "DBUser", "root", "[DB]\n  DBUser = root  \n"},
    {"[DB]\nA=\"a b\"\n", "A", "c", "[DB]\nA=c\n"},
    {"[DB]\nA=1", "A", "22", "[DB]\nA=22"},
    {"[DB]\nA=1\n", "A", "", "[DB]\nA=\n"},
    {"[DB]\nA=\n", "A", "5", "[DB]\nA=5\n"},
    {"[DB]\nA=1\nA=2\n", "A", "3", "[DB]\nA=3\nA=2\n"},
    {"[DB]\nA=1\n[db]\nA=2\n", "A", "3", "[DB]\nA=3\n[db]\nA=2\n"},
    // a missing key goes after the last key line of its section
    {"[DB]\nA=1\n\n[Other]\nB=2\n", "C", "3", "[DB]\nA=1\nC=3\n\n[Other]\nB=2\n"},
    {"[DB]\nA=1\n; remark\nnot a key line\n[X]\n", "C", "3", "[DB]\nA=1\nC=3\n; remark\nnot a key line\n[X]\n"},
    {"[DB]\n[Other]\n", "C", "3", "[DB]\nC=3\n[Other]\n"},
    {"[DB]\nA=1", "C", "", "[DB]\nA=1\nC=\n"},
    {"[DB]", "C", "3", "[DB]\nC=3\n"},
    {"[Other]\nC=9\n[DB]\nA=1\n", "C", "3", "[Other]\nC=9\n[DB]\nA=1\nC=3\n"},
    // a missing section goes at the end
    {"", "C", "3", "[DB]\nC=3\n"},
    {"[Other]\nB=2\n", "C", "3", "[Other]\nB=2\n[DB]\nC=3\n"},
    {"[Other]\nB=2", "C", "3", "[Other]\nB=2\n[DB]\nC=3\n"},
    {"; only a remark\n\n", "C", "", "; only a remark\n\n[DB]\nC=\n"},
    // a CR LF file gets CR LF lines
    {"[DB]\r\nA=1\r\n[X]\r\nY=2\r\n", "A", "7", "[DB]\r\nA=7\r\n[X]\r\nY=2\r\n"},
    {"[DB]\r\nA=1\r\n[X]\r\nY=2\r\n", "B", "5", "[DB]\r\nA=1\r\nB=5\r\n[X]\r\nY=2\r\n"},
    {"[X]\r\nY=2\r\n", "B", "5", "[X]\r\nY=2\r\n[DB]\r\nB=5\r\n"},
    {"[X]\r\nY=2", "B", "5", "[X]\r\nY=2\r\n[DB]\r\nB=5\r\n"},
    // a CR file gets CR LF lines: a lone CR is never written
    {"[DB]\rA=1\r[X]\rY=2\r", "B", "5", "[DB]\rA=1\rB=5\r\n[X]\rY=2\r"},
    {"[DB]\rA=1\r", "A", "2", "[DB]\rA=2\r"},
    // a name alone takes the value it is given
    {"[DB]\nA\nB=1\n", "A", "2", "[DB]\nA=2\nB=1\n"},
    {"[DB]\n  A  \r\n", "A", "2", "[DB]\n  A=2\r\n"},
    // a byte-order mark stays, and the section behind it is the one written
    {"\xEF\xBB\xBF[DB]\nA=1\n", "B", "2", "\xEF\xBB\xBF[DB]\nA=1\nB=2\n"},
    {"\xEF\xBB\xBF[DB]\nA=1\n", "A", "2", "\xEF\xBB\xBF[DB]\nA=2\n"},
    // other sections, comments, odd lines and bytes from 128 up stay as they were
    {"; top\n[X]\nfoo\n=bar\n  ;A=0\n[DB]\n;A=old\nA=1 \t\n\xe9\xff=\xa0\n\n",
     "A", "2",
     "; top\n[X]\nfoo\n=bar\n  ;A=0\n[DB]\n;A=old\nA=2 \t\n\xe9\xff=\xa0\n\n"},
};

} // namespace kelm::test
